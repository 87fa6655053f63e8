/*
 * Frame check sequence of 3GPP TS 27.010 (the GSM 07.10 multiplexer): a CRC-8 with
 * generator x^8 + x^2 + x + 1, processed least significant bit first, register
 * starting at 0xFF, sent as the ones' complement.
 */
#ifndef CRC8ETS_H
#define CRC8ETS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef BYTE *LPBYTE;
typedef bool BOOL;

/* Byte-wise table of the reflected polynomial 0xE0. */
extern const BYTE crc8EtsTable[256];

/* FCS to send after len octets of p. */
BYTE crc8EtsGen(LPBYTE p, WORD len);

/* true when len octets of p and the received FCS rfcs agree. */
BOOL crc8EtsCheck(LPBYTE p, WORD len, BYTE rfcs);

#ifdef __cplusplus
}
#endif

#endif /* CRC8ETS_H */
