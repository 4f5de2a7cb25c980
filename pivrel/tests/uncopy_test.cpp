#include <type_traits>

#include <gtest/gtest.h>

#include "utility/uncopy.h"

namespace {

class Owned : private Pivrel::Uncopy {};

TEST(Uncopy, DerivedClassCanNeitherBeCopiedNorAssigned) {
    EXPECT_FALSE(std::is_copy_constructible<Owned>::value);
    EXPECT_FALSE(std::is_copy_assignable<Owned>::value);
    EXPECT_TRUE(std::is_default_constructible<Owned>::value);
}

}  // namespace
