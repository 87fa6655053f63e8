/*
 * Intrusive singly linked list with a tail pointer and an element count. An element
 * is any record whose first member is the pnext pointer; the list links the records
 * themselves and never allocates. Emptiness is decided by count alone.
 *
 * No operation checks membership or takes a lock: a list belongs to one context.
 */
#ifndef PLATFORM_LIST_H
#define PLATFORM_LIST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

typedef struct _plt_list_e_t
{
    struct _plt_list_e_t *pnext; /* NULL at the tail */
    uint8_t data[4];             /* stands for the payload */
} plt_list_e_t;

typedef struct
{
    plt_list_e_t *pfirst;
    plt_list_e_t *plast;
    uint32_t count;
} plt_list_t;

/* Appends plist_e. */
void plt_list_push(plt_list_t *plist, void *plist_e);

/* Removes and returns the first element; NULL when the list is empty. */
void *plt_list_pop(plt_list_t *plist);

/* Inserts plist_e_new after plist_e, or at the front when plist_e is NULL. */
void plt_list_insert(plt_list_t *plist, void *plist_e, void *plist_e_new);

/* Removes plist_e, whose predecessor is plist_e_previous (NULL when plist_e is the
 * first element). */
void plt_list_delete(plt_list_t *plist, void *plist_e_previous, void *plist_e);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_LIST_H */
