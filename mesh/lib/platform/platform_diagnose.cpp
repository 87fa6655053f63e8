#include "platform_diagnose.h"

uint32_t mesh_log_switch[MESH_LOG_LEVEL_COUNT][MESH_LOG_LEVEL_SIZE] = {
    {0xFFFFFFFFu}, {0xFFFFFFFFu}, {0xFFFFFFFFu}, {0xFFFFFFFFu}};

static_assert(MESH_LOG_LEVEL_SIZE == 1, "one word of module bits per level");

bool diag_level_set(uint8_t level, const uint32_t *module_bitmap)
{
    if (level >= MESH_LOG_LEVEL_COUNT)
    {
        return false;
    }
    for (uint32_t i = 0; i < MESH_LOG_LEVEL_SIZE; i++)
    {
        mesh_log_switch[level][i] = module_bitmap[i];
    }
    return true;
}
