/* The public headers compile as C11 and declare what C callers use. */
#include "auto_k_rf.h"
#include "rf_platform.h"

uint8_t rf_header_c11_use(uint8_t channel)
{
    uint8_t xtal = 0;
    T_HCI_CMD cmd = {HCI_LE_RECEIVER_TEST, 1, {0}};
    (void)cmd;
    hci_rx_channel = channel;
    return Auto_K_RF(channel, 10u, &xtal) == AUTO_K_RF_OK ? xtal : 0;
}
