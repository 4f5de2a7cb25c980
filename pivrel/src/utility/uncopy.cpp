#include "utility/uncopy.h"
