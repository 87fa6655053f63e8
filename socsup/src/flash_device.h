/*
 * The chip's flash driver as this library uses it: the driver itself lives in the chip's
 * ROM (a host build supplies a substitute), together with the flash controller (SPIC)
 * registers the library drives directly for user-mode transfers.
 *
 * Addresses given to the driver's read, write and erase operations are addresses of the
 * memory-mapped flash (FMC_MAIN and up, or the uncached alias).
 */
#ifndef FLASH_DEVICE_H
#define FLASH_DEVICE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

/* Code that runs while the flash is busy is placed in the always-on data RAM. */
#if defined(PLT_TARGET_BUILD)
#define DATA_RAM_FUNCTION __attribute__((section(".app.data_ram.text"), noinline))
#else
#define DATA_RAM_FUNCTION
#endif

/* Memory map. */
#define FMC_MAIN                 0x00800000u /* flash, cached */
#define FLASH_OFFSET_TO_NO_CACHE 0x01000000u /* added: the uncached alias */

/* Flash controller (SPIC) registers. */
#define SPIC_REG_BASE        0x40080000u
#define SPIC_CTRLR0          (SPIC_REG_BASE + 0x000u)
#define SPIC_CTRLR1          (SPIC_REG_BASE + 0x004u) /* octets to receive */
#define SPIC_SSIENR          (SPIC_REG_BASE + 0x008u) /* 1: enabled, a transfer runs */
#define SPIC_SR              (SPIC_REG_BASE + 0x028u)
#define SPIC_DR              (SPIC_REG_BASE + 0x060u) /* FIFO: 8, 16 or 32 bits per access */
#define SPIC_ADDR_LENGTH     (SPIC_REG_BASE + 0x118u)
#define SPIC_AUTO_LENGTH     (SPIC_REG_BASE + 0x11Cu) /* bits 11-0: receive dummy cycles */
#define SPIC_CTRLR0_CH_MASK  (0x3Fu << 16)            /* address/data/command channels */
#define SPIC_CTRLR0_TMOD_POS 8u
#define SPIC_CTRLR0_TMOD_MSK (3u << SPIC_CTRLR0_TMOD_POS)
#define SPIC_TMOD_TX         0u
#define SPIC_TMOD_RX         3u
#define SPIC_SR_BUSY         (1u << 0)
#define SPIC_SR_RFNE         (1u << 3) /* receive FIFO not empty */
#define SPIC_AUTO_DUMMY_MASK 0xFFFu
#define SPIC_FIFO_SIZE       64u

/* Width of one data-register access. */
typedef enum
{
    DATA_BYTE = 0,
    DATA_HALF = 1,
    DATA_WORD = 2
} T_SPIC_BYTE_NUM;

typedef enum
{
    FLASH_ERASE_CHIP = 1,
    FLASH_ERASE_SECTOR = 2,
    FLASH_ERASE_BLOCK = 4
} T_ERASE_TYPE;

/* Purpose of a flash lock. */
typedef enum
{
    FLASH_LOCK_USER_MODE_SLEEP = 0,
    FLASH_LOCK_USER_MODE_READ = 1,
    FLASH_LOCK_USER_MODE_WRITE = 2,
    FLASH_LOCK_USER_MODE_ERASE = 3,
    FLASH_LOCK_AUTO_MODE_READ = 4,
    FLASH_LOCK_AUTO_MODE_WRITE = 5,
    FLASH_LOCK_AUTO_MODE_ERASE = 6,
    FLASH_LOCK_READ_WRITE_STATUS_REG = 7,
    FLASH_LOCK_NONE = 255
} T_LOCK_TYPE;

typedef enum
{
    FLASH_SUCCESS = 1,
    FLASH_NOT_SUPPORT = 0,
    FLASH_ERROR_NOT_DEF = -1,
    FLASH_ERROR_INVALID_INPUT = -2,
    FLASH_ERROR_OUT_OF_RANGE = -3,
    FLASH_ERROR_TIMEOUT = -4
} T_FLASH_RET;

/* How much the driver knows of the flash. */
typedef enum
{
    FLASH_EXIST_NONE = 0,
    FLASH_EXIST_BASIC_CMD = 1,
    FLASH_EXIST_ADV_CMD = 2,
    FLASH_EXIST_QUERY_INFO = 4
} T_FLASH_EXIST_LV;

/* Block-protection table styles of tb_offset with a meaning of their own. */
#define FLASH_TB_ALL_OR_NONE 0xFFu /* one level protects everything */
#define FLASH_TB_HALF        0x7Fu /* the level below the top protects the lower half */

typedef struct
{
    uint8_t tb_offset;   /* protection-table style */
    uint8_t manu_id;     /* JEDEC manufacturer */
    uint16_t device_id;  /* memory type << 8 | capacity */
    uint32_t flash_size; /* octets */
    uint8_t bp_all_lv;   /* block-protect levels (the top one protects everything) */
    uint8_t bp_mask;     /* block-protect bits of status register 1 */
    uint8_t pkg_id;
    uint8_t pkg_info;
} T_FLASH_QUERY_TBL;

typedef struct
{
    T_FLASH_QUERY_TBL query_info;
} T_FLASH_DEVICE_INFO;

extern T_FLASH_DEVICE_INFO flash_device_info;

/* Flash semaphore (NULL before the driver created it), purpose of the lock held now
 * (FLASH_LOCK_NONE when free) and the base priority saved by a lock. */
extern void *flash_sem;
extern uint8_t flash_lock_flag;
extern uint32_t g_BasePri;

/* Hooks around an erase (NULL when unset). */
extern void (*flash_erase_enter)(void);
extern void (*flash_erase_exit)(void);

/* Driver locks: true when taken. */
bool flash_lock(T_LOCK_TYPE mode);
void flash_unlock(T_LOCK_TYPE mode);

/* Reads, writes and erases (addresses in the flash map). The locked forms take the
 * driver's lock themselves; the internal forms run under a lock the caller holds. */
bool flash_read_locked(uint32_t start_addr, uint32_t data_len, uint8_t *data);
bool flash_write_locked(uint32_t start_addr, uint32_t data_len, uint8_t *data);
bool flash_erase_locked(T_ERASE_TYPE type, uint32_t addr);
bool flash_read_internal(uint32_t start_addr, uint32_t data_len, uint8_t *data);
bool flash_write_internal(uint32_t start_addr, uint32_t data_len, uint8_t *data);

/* Fast read of a whole number of 16-octet bursts: the number of bursts read, or
 * 0xFFFFFFFF when it failed (range, length or the flash). */
uint32_t flash_split_read(uint32_t start_addr, uint32_t data_len, uint8_t *data);

/* JEDEC identification: manufacturer << 16 | memory type << 8 | capacity. */
uint32_t flash_get_rdid(void);

/* Block-protect level in the status register. */
T_FLASH_RET flash_get_block_protect(uint8_t *bp_lv);
T_FLASH_RET flash_set_block_protect(uint8_t bp_lv);

/* T_FLASH_EXIST_LV */
uint8_t flash_get_flash_exist(void);

/* One command with data_len octets sent after it, or read_len octets read after it. */
bool flash_cmd_tx(uint8_t cmd, uint8_t data_len, uint8_t *data);
bool flash_cmd_rx(uint8_t cmd, uint8_t read_len, uint8_t *read_buf);

bool flash_write_enable(void);
/* Waits until the flash finished its operation; false on a timeout. */
bool flash_wait_busy(void);
/* Reads the identification again and reloads the query table for it. */
bool flash_load_query_info(void);
/* Waits until the controller finished its transfer; false on a timeout. */
bool spic_wait_busy(void);

#ifdef __cplusplus
}
#endif

#endif /* FLASH_DEVICE_H */
