// smp86xx_rua.h — the part of the SMP86xx chip's RUA interface that the output plug-in
// uses: the calls, their statuses, and the module, property and memory numbers it passes.
//
// Written from what the plug-in needs, not from any vendor header. The emulated chip in
// this directory implements exactly these calls; on the box the vendor libraries are
// linked instead. Property payloads are little-endian records of 32-bit words.
#pragma once
#include <cstdint>

namespace qlx::rua {

using status = int32_t;

inline constexpr status ok = 6;
inline constexpr status pending = 7;       // busy: repeat the call
inline constexpr status pending_cmd = 152; // a decoder command is still in progress
inline constexpr status error = 9;
inline constexpr status invalid_parameter = 10;
inline constexpr status in_use = 11;
inline constexpr status not_enough_memory = 12;
inline constexpr status timeout = 13;
inline constexpr status not_supported = 14;

// A module id is (instance << 8) + category.
inline constexpr uint32_t category_enumerator = 1;
inline constexpr uint32_t category_engine = 27;
inline constexpr uint32_t category_decoder = 28;
inline constexpr uint32_t category_i2c = 31;
inline constexpr uint32_t category_stc = 42;

constexpr uint32_t module_id(uint32_t instance, uint32_t category)
{
	return (instance << 8) + category;
}

constexpr uint32_t module_category(uint32_t id)
{
	return id & 0xFF;
}

constexpr uint32_t module_instance(uint32_t id)
{
	return id >> 8;
}

inline constexpr uint32_t module_i2c = module_id(0, category_i2c);

// Enumerator: exchange a 4-byte category for its 4-byte instance count.
inline constexpr uint32_t prop_instance_count = 1;

// System time clock.
inline constexpr uint32_t prop_stc_open = 4295;      // nine-word timer profile
inline constexpr uint32_t prop_stc_close = 4298;     // no data
inline constexpr uint32_t prop_stc_time_info = 4304; // 16 bytes: resolution, pad, 64-bit time
inline constexpr uint32_t prop_stc_play = 4306;      // no data
inline constexpr uint32_t prop_stc_stop = 4307;      // no data
inline constexpr uint32_t prop_stc_mode = 4308;      // 24 bytes

// Audio engine.
inline constexpr uint32_t prop_engine_sample_rate = 4140;
inline constexpr uint32_t prop_engine_clock_mode = 4146;
inline constexpr uint32_t prop_engine_serial_out = 4147;
inline constexpr uint32_t prop_engine_output_mode = 4148;
inline constexpr uint32_t prop_engine_mem_required = 4586; // exchange 8 bytes for a 4-byte size
inline constexpr uint32_t prop_engine_memory = 4587;       // DRAM address and size

// Audio decoder.
inline constexpr uint32_t prop_decoder_dram_size = 4152; // exchange a profile for 2 sizes
inline constexpr uint32_t prop_decoder_open = 4153;
inline constexpr uint32_t prop_decoder_close = 4156;
inline constexpr uint32_t prop_decoder_command = 4158;
inline constexpr uint32_t prop_decoder_codec = 4160;
inline constexpr uint32_t prop_decoder_pcm_params = 4168;
inline constexpr uint32_t prop_decoder_fifo = 4177; // DRAM address of the FIFO descriptor
inline constexpr uint32_t prop_decoder_gain = 4190; // 32-bit, 0x10000000 is unity

inline constexpr uint32_t decoder_cmd_play = 1;
inline constexpr uint32_t decoder_cmd_stop = 3;
inline constexpr uint32_t decoder_cmd_init = 6;
inline constexpr uint32_t decoder_cmd_uninit = 7;

inline constexpr uint32_t codec_pcm = 5;
inline constexpr uint32_t decoder_gain_unity = 0x10000000;

// I2C bus: each access is preceded by the bus configuration naming the device.
inline constexpr uint32_t prop_i2c_config = 6205; // 24 bytes
inline constexpr uint32_t prop_i2c_write = 6147;  // register, value
inline constexpr uint32_t prop_i2c_read = 6148;   // exchange a register for its value

inline constexpr uint32_t memory_uncached = 57;

// One event to wait for: a module and a mask of its events.
struct event {
	uint32_t module_id;
	uint32_t mask;
};

// The descriptor the decoder keeps in its DRAM area: the FIFO data's DRAM address, its
// size, the read offset (advanced by the chip) and the write offset (by the host).
struct fifo_descriptor {
	uint32_t data_address;
	uint32_t size;
	uint32_t read;
	uint32_t write;
};
static_assert(sizeof(fifo_descriptor) == 16);

} // namespace qlx::rua

// An open handle on one chip.
struct RUA;

extern "C" {
qlx::rua::status RUACreateInstance(RUA **rua_r, uint32_t chip);
qlx::rua::status RUADestroyInstance(RUA *rua);

qlx::rua::status RUASetProperty(RUA *rua, uint32_t module_id, uint32_t property, void *value,
                                uint32_t value_size, uint32_t timeout_us);
qlx::rua::status RUAGetProperty(RUA *rua, uint32_t module_id, uint32_t property, void *value,
                                uint32_t value_size);
qlx::rua::status RUAExchangeProperty(RUA *rua, uint32_t module_id, uint32_t property, void *in,
                                     uint32_t in_size, void *out, uint32_t out_size);

// Waits until one of `count` events is signalled (its index in *index_r, which may be
// null) or `timeout_us` has passed.
qlx::rua::status RUAWaitForMultipleEvents(RUA *rua, qlx::rua::event *events, uint32_t count,
                                          uint32_t timeout_us, uint32_t *index_r);

// Chip DRAM: an address of 0 means failure.
uint32_t RUAMalloc(RUA *rua, uint32_t dram, uint32_t memory_type, uint32_t size);
void RUAFree(RUA *rua, uint32_t address);
qlx::rua::status RUALock(RUA *rua, uint32_t address, uint32_t size);
qlx::rua::status RUAUnLock(RUA *rua, uint32_t address, uint32_t size);
uint8_t *RUAMap(RUA *rua, uint32_t address, uint32_t size); // null on failure
void RUAUnMap(RUA *rua, uint8_t *mapped, uint32_t size);

const char *RMstatusToString(qlx::rua::status status);
}
