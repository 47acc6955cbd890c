// fd_util.h — small descriptor helpers.
#pragma once

namespace qlx {

int set_nonblocking(int fd); // the final fcntl's result; negative on failure

} // namespace qlx
