add_library(qlx_warnings INTERFACE)
target_compile_options(qlx_warnings INTERFACE
	-Wall -Wextra -Wshadow -Wnon-virtual-dtor)
if(QLX_WERROR)
	target_compile_options(qlx_warnings INTERFACE -Werror)
endif()
