// aac_fixtures.h — the files of tests/fixtures/gen/aac.sh: their paths, their bytes, and
// the packet lists that ffprobe wrote of the M4A files.
#pragma once
#include "unit/file_text.h"
#include "unit/fixture_path.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace qlx::test {

inline std::string aac_path(const std::string &name)
{
	return fixture_path("aac", name);
}

inline std::string aac_bytes(const std::string &name)
{
	std::string bytes = read_text(aac_path(name));
	if (bytes.empty())
		ADD_FAILURE() << "cannot read " << name;
	return bytes;
}

struct aac_packet {
	int32_t duration;
	uint32_t size;
	unsigned long pos;
};

// ffprobe's packet list of the M4A fixture `name`, in file order.
inline std::vector<aac_packet> packets_of(const std::string &name)
{
	std::vector<aac_packet> packets;
	std::istringstream lines(aac_bytes(name + ".packets"));
	std::string line;
	while (std::getline(lines, line)) {
		aac_packet p{};
		if (sscanf(line.c_str(), "%d,%u,%lu", &p.duration, &p.size, &p.pos) == 3)
			packets.push_back(p);
	}
	return packets;
}

} // namespace qlx::test
