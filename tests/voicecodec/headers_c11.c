/* The encoders' public headers compile as C11 (firmware written in C includes them). */
#include "adpcm_coder.h"
#include "ima_adpcm_encode.h"
#include "msbc_encode.h"

int voicecodec_headers_c11(void);

int voicecodec_headers_c11(void)
{
    ima_adpcm_state_t ima = {0, 0};
    adpcm_enc_state_t coder = {0};
    return ima.index + (int)coder.bits + MSBC_FRAME_OCTETS;
}
