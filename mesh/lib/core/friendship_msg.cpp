/*
 * Friendship control messages: decoding of the parameters a peer sent, and encoding of
 * the messages this node sends. Shared by the friend and the low power roles.
 *
 * Every length comes from a peer: a fixed-size message is taken only with exactly its
 * size, a subscription list only with the 1 to 11 octets an unsegmented message can
 * carry, so no more than 5 addresses are ever read into the record.
 */
#include "friendship_fn.h"

static uint16_t frnd_get_be16(const uint8_t *p)
{
    return (uint16_t)(((uint16_t)p[0] << 8) | p[1]);
}

static void frnd_put_be16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

bool frnd_msg_parse(uint8_t opcode, const uint8_t *pdata, uint16_t len, frnd_msg_t *pmsg)
{
    if (pmsg == NULL || (pdata == NULL && len != 0))
    {
        return false;
    }
    pmsg->opcode = opcode;
    switch (opcode)
    {
    case TRANS_FRND_POLL:
        if (len != FRND_POLL_LEN)
        {
            return false;
        }
        pmsg->poll.fsn = pdata[0] & 0x01u;
        pmsg->poll.padding = (uint8_t)(pdata[0] >> 1);
        return true;
    case TRANS_FRND_UPDATE:
        if (len != FRND_UPDATE_LEN)
        {
            return false;
        }
        pmsg->update.flags = pdata[0];
        pmsg->update.iv_index = ((uint32_t)pdata[1] << 24) | ((uint32_t)pdata[2] << 16) |
                                ((uint32_t)pdata[3] << 8) | pdata[4];
        pmsg->update.md = pdata[5];
        return true;
    case TRANS_FRND_REQ:
        if (len != FRND_REQ_LEN)
        {
            return false;
        }
        pmsg->req.criteria.min_queue_size_log = pdata[0] & 0x07u;
        pmsg->req.criteria.rx_window_factor = (pdata[0] >> 3) & 0x03u;
        pmsg->req.criteria.rssi_factor = (pdata[0] >> 5) & 0x03u;
        pmsg->req.criteria.rfu = (pdata[0] >> 7) & 0x01u;
        pmsg->req.rx_delay = pdata[1];
        pmsg->req.poll_to = ((uint32_t)pdata[2] << 16) | ((uint32_t)pdata[3] << 8) | pdata[4];
        pmsg->req.pr_addr = frnd_get_be16(pdata + 5);
        pmsg->req.element_num = pdata[7];
        pmsg->req.lpn_counter = frnd_get_be16(pdata + 8);
        return true;
    case TRANS_FRND_OFFER:
        if (len != FRND_OFFER_LEN)
        {
            return false;
        }
        pmsg->offer.rx_window = pdata[0];
        pmsg->offer.queue_size = pdata[1];
        pmsg->offer.sub_list_size = pdata[2];
        pmsg->offer.rssi = (int8_t)pdata[3];
        pmsg->offer.frnd_counter = frnd_get_be16(pdata + 4);
        return true;
    case TRANS_FRND_CLEAR:
    case TRANS_FRND_CLEAR_CONF:
        if (len != FRND_CLEAR_LEN)
        {
            return false;
        }
        pmsg->clear.lpn_addr = frnd_get_be16(pdata);
        pmsg->clear.lpn_counter = frnd_get_be16(pdata + 2);
        return true;
    case TRANS_FRND_SUB_LIST_ADD:
    case TRANS_FRND_SUB_LIST_RM:
        if (len < 1 || len > FRND_SUB_LIST_LEN_MAX)
        {
            return false;
        }
        pmsg->sub_list.tran_num = pdata[0];
        pmsg->sub_list.addr_num = (uint8_t)((len - 1u) / 2u);
        for (uint8_t i = 0; i < pmsg->sub_list.addr_num; i++)
        {
            pmsg->sub_list.group_addr[i] = frnd_get_be16(pdata + 1 + 2u * i);
        }
        return true;
    case TRANS_FRND_SUB_LIST_CONF:
        if (len != FRND_SUB_LIST_CONF_LEN)
        {
            return false;
        }
        pmsg->sub_list_conf.tran_num = pdata[0];
        return true;
    default:
        return false;
    }
}

uint8_t frnd_msg_build(const frnd_msg_t *pmsg, uint8_t *pbuffer)
{
    uint8_t *p = pbuffer + 1;
    switch (pmsg->opcode)
    {
    case TRANS_FRND_POLL:
        p[0] = (uint8_t)((pmsg->poll.fsn & 0x01u) | (uint8_t)(pmsg->poll.padding << 1));
        p += FRND_POLL_LEN;
        break;
    case TRANS_FRND_UPDATE:
        p[0] = pmsg->update.flags;
        p[1] = (uint8_t)(pmsg->update.iv_index >> 24);
        p[2] = (uint8_t)(pmsg->update.iv_index >> 16);
        p[3] = (uint8_t)(pmsg->update.iv_index >> 8);
        p[4] = (uint8_t)pmsg->update.iv_index;
        p[5] = pmsg->update.md;
        p += FRND_UPDATE_LEN;
        break;
    case TRANS_FRND_REQ:
        p[0] = (uint8_t)(pmsg->req.criteria.min_queue_size_log |
                         (pmsg->req.criteria.rx_window_factor << 3) |
                         (pmsg->req.criteria.rssi_factor << 5) | (pmsg->req.criteria.rfu << 7));
        p[1] = pmsg->req.rx_delay;
        p[2] = (uint8_t)(pmsg->req.poll_to >> 16);
        p[3] = (uint8_t)(pmsg->req.poll_to >> 8);
        p[4] = (uint8_t)pmsg->req.poll_to;
        frnd_put_be16(p + 5, pmsg->req.pr_addr);
        p[7] = pmsg->req.element_num;
        frnd_put_be16(p + 8, pmsg->req.lpn_counter);
        p += FRND_REQ_LEN;
        break;
    case TRANS_FRND_OFFER:
        p[0] = pmsg->offer.rx_window;
        p[1] = pmsg->offer.queue_size;
        p[2] = pmsg->offer.sub_list_size;
        p[3] = (uint8_t)pmsg->offer.rssi;
        frnd_put_be16(p + 4, pmsg->offer.frnd_counter);
        p += FRND_OFFER_LEN;
        break;
    case TRANS_FRND_CLEAR:
    case TRANS_FRND_CLEAR_CONF:
        frnd_put_be16(p, pmsg->clear.lpn_addr);
        frnd_put_be16(p + 2, pmsg->clear.lpn_counter);
        p += FRND_CLEAR_LEN;
        break;
    case TRANS_FRND_SUB_LIST_ADD:
    case TRANS_FRND_SUB_LIST_RM:
    {
        uint8_t num = pmsg->sub_list.addr_num;
        if (num > FRND_SUB_LIST_ADDR_MAX)
        {
            num = FRND_SUB_LIST_ADDR_MAX;
        }
        *p++ = pmsg->sub_list.tran_num;
        for (uint8_t i = 0; i < num; i++)
        {
            frnd_put_be16(p, pmsg->sub_list.group_addr[i]);
            p += 2;
        }
        break;
    }
    case TRANS_FRND_SUB_LIST_CONF:
        *p++ = pmsg->sub_list_conf.tran_num;
        break;
    default:
        return 0;
    }
    pbuffer[0] = pmsg->opcode & 0x7Fu;
    return (uint8_t)(p - pbuffer);
}
