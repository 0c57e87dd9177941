// Singly linked list of pointers for queues and registries. Its nodes come from the list's own
// arena and removed nodes are kept for reuse, so a list costs one arena request per node only
// the first time. Type descriptors let a list create, copy and release the objects it holds.
#pragma once
#include "support/utils.h"

#include <cstdarg>
#include <cstddef>

// Operations of an element type; any of them may be null. init receives the further
// arguments of type_create, and none when a list or type_clone creates the object, so a type
// used there must not read any. free releases what the object holds, not the object itself.
struct typeinfo {
    const char *name;
    size_t size;
    int (*init)(void *object, va_list args);
    void (*free)(void *object);
    int (*copy)(void *dst, const void *src);
};

struct datalist_node {
    const typeinfo *type;  // null for a plain element
    void *data;
    datalist_node *next;
};

struct datalist {
    memblk *pool;  // nodes, and the record itself when made by create_datalist
    int count;
    int refs;  // references beyond the first; datalist_free releases at 0
    datalist_node *head;
    datalist_node *tail;
    datalist_node *free_nodes;
};

// "datalist": objects are list records, initialised empty, copied element by element.
extern const typeinfo __datalist_typeinfo;
// "int": 4 bytes, no operations.
extern const typeinfo __int_typeinfo;

// Positions count from 0. Results are 0 (or a count) when done and -1 when not.

// A new empty list whose record lives in its own new arena, or null.
datalist *create_datalist();
// Makes the record an empty list without arena. On a list from create_datalist this only drops
// the arena reference: the record stays valid and its block stays allocated.
int datalist_init(datalist *list);
void datalist_ref(datalist *list);
// Drops one reference, or with none left releases the list's arena: every node, and the record
// when it lives there. A record living elsewhere is left as an empty list. Objects the elements
// point to are never released here, typed ones included.
void datalist_free(datalist *list);
void *datalist_allocmem(datalist *list, size_t size);
int datalist_size(const datalist *list);

// A position at or beyond the count appends.
int datalist_insert(datalist *list, int position, void *data);
int datalist_append(datalist *list, void *data);
// Create an object with type_create and hold it; return the object or null. Only the
// insertion records the type on the node: an appended object counts as plain for datalist_copy.
void *datalist_insert_type(datalist *list, int position, const typeinfo *type);
void *datalist_append_type(datalist *list, const typeinfo *type);

// Removes the first element holding exactly this pointer.
int datalist_remove_data(datalist *list, const void *data);
int datalist_remove(datalist *list, int position);
int datalist_getdata(const datalist *list, int position, void **data);

// for (datalist_node *n = datalist_first(l); n; n = datalist_next(n)) use(datalist_itdata(n));
datalist_node *datalist_first(const datalist *list);
datalist_node *datalist_last(const datalist *list);
datalist_node *datalist_next(const datalist_node *node);
void *datalist_itdata(const datalist_node *node);

// Appends the elements of src to dst in order: the same pointer for plain elements, a new
// object filled by type_copy for typed ones. Returns dst's count, or -1 at the first failure
// (what was appended so far stays).
int datalist_copy(datalist *dst, const datalist *src);

// A new object of the type: init with the further arguments when the type has one, otherwise
// zero-filled. Null on failure. Release with type_free.
void *type_create(const typeinfo *type, ...);
void type_free(const typeinfo *type, void *object);
// The type's copy result, or size after a plain byte copy.
int type_copy(const typeinfo *type, void *dst, const void *src);
// A new object filled by type_copy from src, or null. The new object is first made as by
// type_create with no further arguments, because a copy may need an initialised destination
// (a list appends to it).
void *type_clone(const typeinfo *type, const void *src);
