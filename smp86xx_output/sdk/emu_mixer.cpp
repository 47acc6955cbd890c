// emu_mixer.cpp — the hardware mixer `smp86xx_mixer` that the output plug-in names: the
// volume is the gain register of the audio decoder the output block configures.
//
// Volume v (0 to 100) is the linear gain v / 100 of unity; reading rounds back to the
// nearest percent. The mixer talks to the chip through its own RUA handle, so it works
// whether or not the output's decoder is open.
#define G_LOG_DOMAIN "smp86xx_mixer"
#include "core/conf.h"
#include "mixer/mixer_api.h"
#include "smp86xx_rua.h"

#include <glib.h>

namespace {

namespace rua = qlx::rua;

struct smp86xx_mixer_data {
	qlx::mixer base;
	RUA *rua;
	uint32_t decoder; // module id
};

smp86xx_mixer_data *from_base(qlx::mixer *mixer)
{
	return reinterpret_cast<smp86xx_mixer_data *>(mixer);
}

qlx::mixer *smp86xx_mixer_init(const qlx::config_param *param);

void smp86xx_mixer_finish(qlx::mixer *mixer)
{
	g_free(from_base(mixer));
}

bool smp86xx_mixer_open(qlx::mixer *mixer)
{
	smp86xx_mixer_data *m = from_base(mixer);
	const rua::status s = RUACreateInstance(&m->rua, 0);
	if (s != rua::ok) {
		g_warning("Unable to open RUA handle - %s", RMstatusToString(s));
		m->rua = nullptr;
		return false;
	}
	return true;
}

void smp86xx_mixer_close(qlx::mixer *mixer)
{
	smp86xx_mixer_data *m = from_base(mixer);
	if (m->rua != nullptr)
		RUADestroyInstance(m->rua);
	m->rua = nullptr;
}

int smp86xx_mixer_get_volume(qlx::mixer *mixer)
{
	smp86xx_mixer_data *m = from_base(mixer);
	uint32_t gain = 0;
	const rua::status s =
	        RUAGetProperty(m->rua, m->decoder, rua::prop_decoder_gain, &gain, sizeof(gain));
	if (s != rua::ok) {
		g_warning("Unable to read the decoder gain - %s", RMstatusToString(s));
		return -1;
	}
	const uint64_t volume =
	        (uint64_t(gain) * 100 + rua::decoder_gain_unity / 2) / rua::decoder_gain_unity;
	return int(volume > 100 ? 100 : volume);
}

bool smp86xx_mixer_set_volume(qlx::mixer *mixer, unsigned volume)
{
	smp86xx_mixer_data *m = from_base(mixer);
	uint32_t gain = uint32_t(uint64_t(volume) * rua::decoder_gain_unity / 100);
	const rua::status s =
	        RUASetProperty(m->rua, m->decoder, rua::prop_decoder_gain, &gain, sizeof(gain), 0);
	if (s != rua::ok) {
		g_warning("Unable to set the decoder gain - %s", RMstatusToString(s));
		return false;
	}
	return true;
}

} // namespace

extern "C" __attribute__((visibility("default"))) const qlx::mixer_plugin smp86xx_mixer = {
        .init = smp86xx_mixer_init,
        .finish = smp86xx_mixer_finish,
        .open = smp86xx_mixer_open,
        .close = smp86xx_mixer_close,
        .get_volume = smp86xx_mixer_get_volume,
        .set_volume = smp86xx_mixer_set_volume,
        // Its own handle: usable while the output is closed or paused.
        .global = true,
};

namespace {

qlx::mixer *smp86xx_mixer_init(const qlx::config_param *param)
{
	auto *m = g_new0(smp86xx_mixer_data, 1);
	qlx::mixer_init(&m->base, &smp86xx_mixer);
	m->rua = nullptr;
	m->decoder = rua::module_id(config_get_block_unsigned(param, "decoder", 0) & 0xFF,
	                            rua::category_decoder);
	return &m->base;
}

} // namespace
