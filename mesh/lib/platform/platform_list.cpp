#include "platform_list.h"

#include <stddef.h>

void plt_list_push(plt_list_t *plist, void *plist_e)
{
    plt_list_e_t *e = (plt_list_e_t *)plist_e;
    e->pnext = NULL;
    if (plist->count != 0)
    {
        plist->plast->pnext = e;
    }
    else
    {
        plist->pfirst = e;
    }
    plist->plast = e;
    plist->count++;
}

void *plt_list_pop(plt_list_t *plist)
{
    if (plist->count == 0)
    {
        return NULL;
    }
    if (plist->count == 1)
    {
        plist->plast = NULL;
    }
    plist->count--;
    plt_list_e_t *e = plist->pfirst;
    plist->pfirst = e->pnext;
    return e;
}

void plt_list_insert(plt_list_t *plist, void *plist_e, void *plist_e_new)
{
    plt_list_e_t *pos = (plt_list_e_t *)plist_e;
    plt_list_e_t *e = (plt_list_e_t *)plist_e_new;
    if (pos != NULL)
    {
        e->pnext = pos->pnext;
        pos->pnext = e;
        if (e->pnext == NULL)
        {
            plist->plast = e;
        }
    }
    else
    {
        /* An empty list's pfirst is not looked at: emptiness is decided by count. */
        e->pnext = plist->count != 0 ? plist->pfirst : NULL;
        plist->pfirst = e;
        if (plist->count == 0)
        {
            plist->plast = e;
        }
    }
    plist->count++;
}

void plt_list_delete(plt_list_t *plist, void *plist_e_previous, void *plist_e)
{
    plt_list_e_t *prev = (plt_list_e_t *)plist_e_previous;
    plt_list_e_t *e = (plt_list_e_t *)plist_e;
    if (prev != NULL)
    {
        prev->pnext = e->pnext;
        if (prev->pnext == NULL)
        {
            plist->plast = prev;
        }
    }
    else
    {
        plist->pfirst = e->pnext;
        if (plist->pfirst == NULL)
        {
            plist->plast = NULL;
        }
    }
    plist->count--;
}
