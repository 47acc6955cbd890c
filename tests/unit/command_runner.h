// command_runner.h — one command line through the real dispatcher, as a client with
// every permission sends it; the reply comes back as text, "OK" included.
#pragma once
#include "protocol/command.h"
#include "protocol/permission.h"
#include "unit/db/client_capture.h"

#include <memory>
#include <string>

namespace qlx::test {

class command_runner {
public:
	command_runner() : out_(std::make_unique<client_capture>())
	{
		command_init();
		client_set_permission(out_->get(), PERMISSION_ALL);
	}
	~command_runner() { command_finish(); }

	std::string operator()(const std::string &text)
	{
		std::string line = text;
		if (command_process(out_->get(), 0, line.data()) == COMMAND_RETURN_OK)
			command_success(out_->get());
		return out_->take();
	}

private:
	std::unique_ptr<client_capture> out_;
};

} // namespace qlx::test
