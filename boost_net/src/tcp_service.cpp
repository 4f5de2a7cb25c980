/*
 * Keeps an opaque per-connection pointer for the caller, null until set_user_data stores one.
 */
#include "tcp_service.h"

namespace BoostNet {

TcpConnectionBase::TcpConnectionBase() : user_data(nullptr) {}

TcpConnectionBase::~TcpConnectionBase() = default;

void TcpConnectionBase::set_user_data(void* data) { user_data = data; }

void* TcpConnectionBase::get_user_data() const { return user_data; }

}  // namespace BoostNet
