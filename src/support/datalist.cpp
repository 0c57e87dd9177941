/*
 * Keeps lists of untyped pointers whose nodes are carved from an arena owned by the list. An
 * insertion takes a node from the recycle chain or, failing that, from the arena, and links it in;
 * a removal unlinks the node and pushes it onto that chain, so node memory returns to the heap
 * only when the whole arena goes. Objects made through a type descriptor come from calloc instead,
 * so they outlive the arena and need type_free. Insertions and removals leave head, tail and count
 * to the link and unlink helpers, which keep the three in step.
 */
#include "support/datalist.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The pointer-size test lets a 64-bit host build, where the three pointers take 24 bytes.
static_assert(sizeof(void *) != 4 || sizeof(datalist_node) == 12, "board node is 12 bytes");

namespace {
// The descriptor's operations take untyped objects; calling datalist_init through a pointer of
// another function type would be undefined, so each gets a small bridge.
int list_type_init(void *object, va_list)
{
    return datalist_init(static_cast<datalist *>(object));
}

void list_type_free(void *object)
{
    datalist_free(static_cast<datalist *>(object));
}

int list_type_copy(void *dst, const void *src)
{
    return datalist_copy(static_cast<datalist *>(dst), static_cast<const datalist *>(src));
}

// The node comes back with all fields null: arena memory is zero-filled, a recycled node lost its
// type and data on removal, and its link is cleared here. link_last never writes next, and plain
// insertions never write type, so both depend on this.
datalist_node *take_node(datalist *list)
{
    datalist_node *node = list->free_nodes;
    if (node) {
        list->free_nodes = node->next;
        node->next = nullptr;
        return node;
    }
    return static_cast<datalist_node *>(memblk_alloc(&list->pool, sizeof(datalist_node)));
}

void link_last(datalist *list, datalist_node *node)
{
    if (list->tail)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
    list->count++;
}

void link_at(datalist *list, int position, datalist_node *node)
{
    // An empty list always ends up here, since position 0 already equals its count. The branches
    // below can therefore rely on a head and never have to move the tail.
    if (position >= list->count) {
        link_last(list, node);
        return;
    }
    if (position == 0) {
        node->next = list->head;
        list->head = node;
        list->count++;
        return;
    }
    // Stops at the element before the wanted place: for position 2 the loop steps once, from
    // element 0 to element 1, and the node goes in behind that.
    datalist_node *prev = list->head;
    for (int i = 1; i < position; i++)
        prev = prev->next;
    node->next = prev->next;
    prev->next = node;
    list->count++;
}

// prev must be the node directly before this one, or null for the head. Removing the sole element
// passes null, which leaves both head and tail null.
void unlink_and_recycle(datalist *list, datalist_node *prev, datalist_node *node)
{
    if (prev)
        prev->next = node->next;
    else
        list->head = node->next;
    if (list->tail == node)
        list->tail = prev;
    // A type left behind would make datalist_copy treat a plain element stored here later as a
    // typed one.
    node->type = nullptr;
    node->data = nullptr;
    node->next = list->free_nodes;
    list->free_nodes = node;
    list->count--;
}

// Compares addresses as integers, because ordering pointers into separate blocks with < has no
// specified result.
bool arena_holds(const memblk *pool, const void *p)
{
    uintptr_t addr = reinterpret_cast<uintptr_t>(p);
    for (const memblk *blk = pool; blk; blk = blk->next) {
        uintptr_t start = reinterpret_cast<uintptr_t>(blk) + sizeof(memblk);
        if (addr >= start && addr < start + blk->size)
            return true;
    }
    return false;
}

void *insert_typed(datalist *list, int position, const typeinfo *type, bool record_type)
{
    void *object = type_create(type);
    if (!object)
        return nullptr;
    datalist_node *node = take_node(list);
    if (!node) {
        // Nothing refers to the object yet, so it must be released here or it would leak.
        type_free(type, object);
        return nullptr;
    }
    node->data = object;
    if (record_type)
        node->type = type;
    link_at(list, position, node);
    return object;
}
}  // namespace

const typeinfo __datalist_typeinfo = {
    "datalist", sizeof(datalist), list_type_init, list_type_free, list_type_copy,
};

const typeinfo __int_typeinfo = {"int", 4, nullptr, nullptr, nullptr};

datalist *create_datalist()
{
    memblk *pool = nullptr;
    datalist *list = static_cast<datalist *>(memblk_alloc(&pool, sizeof(datalist)));
    if (!list)
        return nullptr;
    // The record takes over the arena it lies in; without this, datalist_free would find no block
    // to release. The remaining fields are already zero from the arena.
    list->pool = pool;
    return list;
}

int datalist_init(datalist *list)
{
    if (!list)
        return -1;
    memset(list, 0, sizeof *list);
    return 0;
}

void datalist_ref(datalist *list)
{
    if (list)
        list->refs++;
}

void datalist_free(datalist *list)
{
    if (!list)
        return;
    // After two datalist_ref calls refs is 2, so two calls only count down and the third releases
    // the arena.
    if (list->refs > 0) {
        list->refs--;
        return;
    }
    // The reference may live inside the arena it names, so free through a copy.
    memblk *pool = list->pool;
    // Must be settled before the release, which destroys the block headers walked here and, for a
    // self-hosted record, the record itself.
    bool self_hosted = arena_holds(pool, list);
    memblk_free(&pool);
    if (!self_hosted)
        datalist_init(list);
}

void *datalist_allocmem(datalist *list, size_t size)
{
    return list ? memblk_alloc(&list->pool, size) : nullptr;
}

int datalist_size(const datalist *list)
{
    return list ? list->count : 0;
}

int datalist_insert(datalist *list, int position, void *data)
{
    if (!list || position < 0)
        return -1;
    datalist_node *node = take_node(list);
    if (!node)
        return -1;
    node->data = data;
    link_at(list, position, node);
    return 0;
}

int datalist_append(datalist *list, void *data)
{
    if (!list)
        return -1;
    datalist_node *node = take_node(list);
    if (!node)
        return -1;
    node->data = data;
    link_last(list, node);
    return 0;
}

void *datalist_insert_type(datalist *list, int position, const typeinfo *type)
{
    if (!list || !type || position < 0)
        return nullptr;
    return insert_typed(list, position, type, true);
}

void *datalist_append_type(datalist *list, const typeinfo *type)
{
    if (!list || !type)
        return nullptr;
    // No count exceeds INT_MAX, so link_at takes its append path.
    return insert_typed(list, INT_MAX, type, false);
}

int datalist_remove_data(datalist *list, const void *data)
{
    if (!list)
        return -1;
    datalist_node *prev = nullptr;
    // prev trails one node behind because nodes have no back link and unlinking needs the
    // predecessor.
    for (datalist_node *node = list->head; node; prev = node, node = node->next) {
        if (node->data == data) {
            unlink_and_recycle(list, prev, node);
            return 0;
        }
    }
    return -1;
}

int datalist_remove(datalist *list, int position)
{
    if (!list || position < 0 || position >= list->count)
        return -1;
    datalist_node *prev = nullptr;
    datalist_node *node = list->head;
    for (int i = 0; i < position; i++) {
        prev = node;
        node = node->next;
    }
    unlink_and_recycle(list, prev, node);
    return 0;
}

int datalist_getdata(const datalist *list, int position, void **data)
{
    if (!list || !data || position < 0 || position >= list->count)
        return -1;
    const datalist_node *node = list->head;
    for (int i = 0; i < position; i++)
        node = node->next;
    *data = node->data;
    return 0;
}

datalist_node *datalist_first(const datalist *list)
{
    return list ? list->head : nullptr;
}

datalist_node *datalist_last(const datalist *list)
{
    return list ? list->tail : nullptr;
}

datalist_node *datalist_next(const datalist_node *node)
{
    return node ? node->next : nullptr;
}

void *datalist_itdata(const datalist_node *node)
{
    return node ? node->data : nullptr;
}

int datalist_copy(datalist *dst, const datalist *src)
{
    if (!dst || !src)
        return -1;
    // Walking at most the source's count keeps a copy of a list into itself finite.
    int left = src->count;
    // Copying a three-element list into itself ends with six elements: left reaches 0 after the
    // third, although the walk now sees the appended nodes ahead.
    for (const datalist_node *node = src->head; node && left > 0; node = node->next, left--) {
        if (!node->type) {
            if (datalist_append(dst, node->data) < 0)
                return -1;
            continue;
        }
        void *object = datalist_append_type(dst, node->type);
        if (!object || type_copy(node->type, object, node->data) < 0)
            return -1;
    }
    return dst->count;
}

void *type_create(const typeinfo *type, ...)
{
    if (!type)
        return nullptr;
    void *object = calloc(1, type->size);
    if (!object)
        return nullptr;
    if (type->init) {
        va_list args;
        va_start(args, type);
        int rc = type->init(object, args);
        va_end(args);
        if (rc < 0) {
            // Only the raw memory is released, without calling the type's free, so an init that
            // fails must first undo whatever it acquired.
            free(object);
            return nullptr;
        }
    }
    return object;
}

void type_free(const typeinfo *type, void *object)
{
    if (!type || !object)
        return;
    if (type->free)
        type->free(object);
    free(object);
}

int type_copy(const typeinfo *type, void *dst, const void *src)
{
    if (!type || !dst || !src)
        return -1;
    // Callers here take only a negative result as failure; copying an empty list into an empty one
    // returns 0.
    if (type->copy)
        return type->copy(dst, src);
    memcpy(dst, src, type->size);
    return static_cast<int>(type->size);
}

void *type_clone(const typeinfo *type, const void *src)
{
    if (!type || !src)
        return nullptr;
    // Made as by type_create so that a copy that appends (the list type) finds an initialised
    // destination; a failed copy may leave something behind in it, which type_free releases.
    void *object = type_create(type);
    if (!object)
        return nullptr;
    if (type_copy(type, object, src) < 0) {
        type_free(type, object);
        return nullptr;
    }
    return object;
}
