// smp86xx_emu.h — test controls of the emulated SMP86xx chip (libsmp86xx_emu).
//
// The chip is one process-wide model. It reads its configuration from the environment
// when first used and at every smp86xx_emu_reset():
//   QLX_EMU_TRACE=file      every RUA call with its payload and result, one line each;
//                           identical consecutive lines are merged with " x<count>"
//   QLX_EMU_CAPTURE=file    every byte the audio decoders consume from their FIFOs
//   QLX_EMU_FAST=1          consume as fast as data arrives instead of at the sample rate
//   QLX_EMU_STC_COUNT=n     number of STC instances (default 4)
//   QLX_EMU_STC_BUSY=1,3    STC instances already taken by someone else
//   QLX_EMU_ENGINE_MEM=n    bytes of DRAM the audio engine asks for (default 0x8000)
//   QLX_EMU_TMDS=0          the HDMI transmitter's TMDS output is off
//   QLX_EMU_REPORT=file     write the leak report there when the process exits
//   QLX_EMU_FAIL=rule,...   injected results; a rule is
//                             CALL[/PROPERTY[/VALUE]][@SKIP][#COUNT]=STATUS
//                           CALL is an RUA function name, PROPERTY its property number,
//                           VALUE the first 32-bit word of the data passed in; SKIP
//                           matching calls pass first, then COUNT of them (default all)
//                           get STATUS without any effect (RUAMalloc then returns 0,
//                           RUAMap null). A decoder command answered 7 or 152
//                           is still carried out, and signals its event when done.
#pragma once
#include <cstdint>

extern "C" {

// Back to power-on: every handle, allocation and module state is dropped (decoders stop
// first), the trace and capture files are truncated and the environment is read again.
void smp86xx_emu_reset(void);

// Writes out a pending merged trace line.
void smp86xx_emu_flush(void);

// What is still held (handles, DRAM not handed to the engine, locks, mappings, open
// modules) and every misuse seen since the reset, one line each; "" when clean. The
// caller frees the text with free().
char *smp86xx_emu_report(void);

// Holds or releases consumption by every decoder, as a stalled chip would.
void smp86xx_emu_hold(bool hold);

// Waits up to timeout_ms until the decoder's FIFO is empty (read offset equals write
// offset) and returns whether it is; false at once when the decoder is not open.
bool smp86xx_emu_wait_drained(uint32_t decoder, uint32_t timeout_ms);

// The decoder's FIFO offsets; false when it has no FIFO.
bool smp86xx_emu_fifo_offsets(uint32_t decoder, uint32_t *read_r, uint32_t *write_r);

// Bytes consumed by the decoder since the reset.
uint64_t smp86xx_emu_consumed(uint32_t decoder);

// The decoder's gain register (0x10000000 is unity).
uint32_t smp86xx_emu_decoder_gain(uint32_t decoder);

// A register of the HDMI transmitter; page is 0 or 8.
uint8_t smp86xx_emu_hdmi_register(uint32_t page, uint32_t reg);

} // extern "C"
