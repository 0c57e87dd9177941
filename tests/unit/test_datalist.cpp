#include "support/datalist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Walks the list by its next links. The limit of 100 elements turns a list that was accidentally
// linked into a ring into a failed comparison instead of an endless loop.
std::vector<void *> items(const datalist *list)
{
    std::vector<void *> out;
    for (datalist_node *n = datalist_first(list); n && out.size() < 100; n = datalist_next(n))
        out.push_back(datalist_itdata(n));
    return out;
}

class DatalistTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        list = create_datalist();
        ASSERT_NE(list, nullptr);
    }
    void TearDown() override { datalist_free(list); }

    // An ASSERT inside this helper returns from the helper alone, and the calling test carries on
    // after a failure.
    void fill_abc()
    {
        ASSERT_EQ(datalist_append(list, &a), 0);
        ASSERT_EQ(datalist_append(list, &b), 0);
        ASSERT_EQ(datalist_append(list, &c), 0);
    }

    datalist *list = nullptr;
    // The lists hold the addresses of these integers. Their values play no part in the
    // comparisons.
    int a = 1, b = 2, c = 3, d = 4;
};

TEST_F(DatalistTest, AppendKeepsOrderAndPositionsLookUp)
{
    void *out = &d;
    EXPECT_EQ(datalist_getdata(list, 0, &out), -1);
    EXPECT_EQ(datalist_first(list), nullptr);
    EXPECT_EQ(datalist_last(list), nullptr);

    fill_abc();
    EXPECT_EQ(datalist_size(list), 3);
    EXPECT_EQ(items(list), (std::vector<void *>{&a, &b, &c}));
    EXPECT_EQ(datalist_itdata(datalist_last(list)), &c);
    EXPECT_EQ(datalist_next(datalist_last(list)), nullptr);

    const struct {
        int position;
        int rc;
        void *data;
    } cases[] = {{0, 0, &a}, {1, 0, &b}, {2, 0, &c}, {3, -1, &d}, {-1, -1, &d}};
    for (const auto &k : cases) {
        // The output is preset to &d in each round, so the two failing rows, 3 and -1, also show
        // that a failed lookup leaves the caller's variable alone.
        out = &d;
        EXPECT_EQ(datalist_getdata(list, k.position, &out), k.rc) << k.position;
        EXPECT_EQ(out, k.data) << k.position;
    }
}

TEST_F(DatalistTest, RemovedNodeIsReusedByTheNextAppend)
{
    fill_abc();
    // Remembered before the removal so that the next append can be shown to hand out this very
    // node.
    datalist_node *middle = datalist_next(datalist_first(list));

    EXPECT_EQ(datalist_remove_data(list, &b), 0);
    EXPECT_EQ(datalist_size(list), 2);
    EXPECT_EQ(datalist_next(datalist_first(list)), datalist_last(list));
    EXPECT_EQ(items(list), (std::vector<void *>{&a, &c}));
    // The removed node can still be read because its memory stays in the list's arena. Its data
    // pointer has been cleared.
    EXPECT_EQ(middle->data, nullptr);

    // Snapshot of the arena. If the append took fresh memory, either the current block or its
    // remaining space would change; both staying the same shows that the node was recycled.
    memblk *block = list->pool;
    uint32_t avail = block->avail;
    EXPECT_EQ(datalist_append(list, &d), 0);
    EXPECT_EQ(datalist_last(list), middle);
    EXPECT_EQ(datalist_next(middle), nullptr);
    EXPECT_EQ(list->pool, block);
    EXPECT_EQ(block->avail, avail);
    EXPECT_EQ(items(list), (std::vector<void *>{&a, &c, &d}));
}

TEST_F(DatalistTest, RemoveByDataTakesFirstMatchOnly)
{
    EXPECT_EQ(datalist_remove_data(list, &a), -1);
    fill_abc();
    // The list is now a, b, c, a. The first removal of a takes the head and leaves b, c, a; the
    // second takes the tail, after which the last node must be c.
    ASSERT_EQ(datalist_append(list, &a), 0);

    EXPECT_EQ(datalist_remove_data(list, &d), -1);
    EXPECT_EQ(datalist_remove_data(list, &a), 0);
    EXPECT_EQ(items(list), (std::vector<void *>{&b, &c, &a}));
    EXPECT_EQ(datalist_remove_data(list, &a), 0);
    EXPECT_EQ(datalist_itdata(datalist_last(list)), &c);
    EXPECT_EQ(datalist_remove_data(list, &a), -1);
    EXPECT_EQ(datalist_size(list), 2);
}

TEST_F(DatalistTest, InsertTakesThePosition)
{
    // Inserting at a position pushes the element there one place back: d at 1 gives a, d, b, c.
    // Position 3 equals the size and 7 lies beyond it, and both append.
    const struct {
        int position;
        std::vector<int> order;  // indexes into {a, b, c, d}
    } cases[] = {
        {0, {3, 0, 1, 2}}, {1, {0, 3, 1, 2}}, {2, {0, 1, 3, 2}},
        {3, {0, 1, 2, 3}}, {7, {0, 1, 2, 3}},
    };
    void *const all[] = {&a, &b, &c, &d};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.position);
        // Each row starts from a new list, since the insert of the previous row has changed the
        // old one.
        datalist_free(list);
        list = create_datalist();
        ASSERT_NE(list, nullptr);
        fill_abc();
        EXPECT_EQ(datalist_insert(list, k.position, &d), 0);
        EXPECT_EQ(datalist_size(list), 4);
        std::vector<void *> want;
        for (int i : k.order)
            want.push_back(all[i]);
        EXPECT_EQ(items(list), want);
        EXPECT_EQ(datalist_itdata(datalist_last(list)), want.back());
    }
    // Unlike a position past the end, a negative one is refused, and the list of the last row
    // keeps its four elements.
    EXPECT_EQ(datalist_insert(list, -1, &d), -1);
    EXPECT_EQ(datalist_size(list), 4);
}

TEST_F(DatalistTest, InsertIntoEmptyListMakesHeadAndTail)
{
    // Any position past the end appends, so 5 on an empty list makes the element both head and
    // tail. The insert at 0 that follows must move the head and leave the tail on a.
    EXPECT_EQ(datalist_insert(list, 5, &a), 0);
    EXPECT_EQ(datalist_first(list), datalist_last(list));
    EXPECT_EQ(datalist_insert(list, 0, &b), 0);
    EXPECT_EQ(items(list), (std::vector<void *>{&b, &a}));
    EXPECT_EQ(datalist_itdata(datalist_last(list)), &a);
}

TEST_F(DatalistTest, RemovingTheOnlyElementLeavesAWorkingEmptyList)
{
    ASSERT_EQ(datalist_append(list, &a), 0);
    // Removal is stricter than insertion: position 1 equals the size here and is an error, where
    // an insert would append.
    EXPECT_EQ(datalist_remove(list, 1), -1);
    EXPECT_EQ(datalist_remove(list, -1), -1);
    EXPECT_EQ(datalist_remove(list, 0), 0);
    EXPECT_EQ(datalist_size(list), 0);
    EXPECT_EQ(datalist_first(list), nullptr);
    EXPECT_EQ(datalist_last(list), nullptr);
    EXPECT_EQ(datalist_remove(list, 0), -1);

    // Works if the removal reset both ends. A stale tail would make this append link the new node
    // behind one that is no longer in the list.
    EXPECT_EQ(datalist_append(list, &b), 0);
    EXPECT_EQ(datalist_first(list), datalist_last(list));
    EXPECT_EQ(items(list), (std::vector<void *>{&b}));
}

TEST_F(DatalistTest, RemoveByPositionKeepsEndsRight)
{
    // The three rows remove the head, a middle node and the tail. Each end is then checked on its
    // own, because a walk over the next links would not notice a wrong tail pointer.
    const struct {
        int position;
        std::vector<int> left;
    } cases[] = {{0, {1, 2}}, {1, {0, 2}}, {2, {0, 1}}};
    void *const all[] = {&a, &b, &c};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.position);
        datalist_free(list);
        list = create_datalist();
        ASSERT_NE(list, nullptr);
        fill_abc();
        EXPECT_EQ(datalist_remove(list, k.position), 0);
        std::vector<void *> want;
        for (int i : k.left)
            want.push_back(all[i]);
        EXPECT_EQ(items(list), want);
        EXPECT_EQ(datalist_itdata(datalist_first(list)), want.front());
        EXPECT_EQ(datalist_itdata(datalist_last(list)), want.back());
        // The tail must be linkable after removal at the end.
        EXPECT_EQ(datalist_append(list, &d), 0);
        EXPECT_EQ(items(list).back(), &d);
        EXPECT_EQ(datalist_size(list), 3);
    }
}

TEST_F(DatalistTest, CopyOfPlainElementsSharesPointers)
{
    fill_abc();
    datalist *dst = create_datalist();
    ASSERT_NE(dst, nullptr);
    // The result is the size of the destination after the copy. It equals the number of elements
    // copied here because the destination was empty; below, one element plus three copied gives 4.
    EXPECT_EQ(datalist_copy(dst, list), 3);
    EXPECT_EQ(items(dst), items(list));
    EXPECT_EQ(items(list), (std::vector<void *>{&a, &b, &c}));
    datalist_free(dst);

    // Copying appends to what the destination holds.
    dst = create_datalist();
    ASSERT_NE(dst, nullptr);
    ASSERT_EQ(datalist_append(dst, &d), 0);
    EXPECT_EQ(datalist_copy(dst, list), 4);
    EXPECT_EQ(items(dst), (std::vector<void *>{&d, &a, &b, &c}));
    datalist_free(dst);
}

TEST_F(DatalistTest, CopyOfTypedElementsMakesNewObjects)
{
    // Creates an int inside the list and notes its type on the node. That note decides later
    // whether a copy duplicates the object or shares the pointer. The source ends up as x, a, y,
    // with the plain element in the middle.
    int *x = static_cast<int *>(datalist_insert_type(list, 0, &__int_typeinfo));
    ASSERT_NE(x, nullptr);
    *x = 7;
    ASSERT_EQ(datalist_append(list, &a), 0);
    int *y = static_cast<int *>(datalist_insert_type(list, 2, &__int_typeinfo));
    ASSERT_NE(y, nullptr);
    *y = -9;
    EXPECT_EQ(datalist_first(list)->type, &__int_typeinfo);

    datalist *dst = create_datalist();
    ASSERT_NE(dst, nullptr);
    ASSERT_EQ(datalist_copy(dst, list), 3);
    std::vector<void *> got = items(dst);
    // The typed elements come back as new objects with equal values, while the plain one is the
    // same pointer as in the source.
    EXPECT_NE(got[0], x);
    EXPECT_EQ(*static_cast<int *>(got[0]), 7);
    EXPECT_EQ(got[1], &a);
    EXPECT_NE(got[2], y);
    EXPECT_EQ(*static_cast<int *>(got[2]), -9);
    // Copies are appended, so in the destination they count as plain.
    for (datalist_node *n = datalist_first(dst); n; n = datalist_next(n))
        EXPECT_EQ(n->type, nullptr);

    // Neither list releases the objects it created.
    type_free(&__int_typeinfo, got[0]);
    type_free(&__int_typeinfo, got[2]);
    datalist_free(dst);
    type_free(&__int_typeinfo, x);
    type_free(&__int_typeinfo, y);
}

TEST_F(DatalistTest, AppendTypeGivesZeroedObjectOnPlainNode)
{
    int *x = static_cast<int *>(datalist_append_type(list, &__int_typeinfo));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(*x, 0);
    EXPECT_EQ(datalist_itdata(datalist_last(list)), x);
    // Unlike datalist_insert_type, appending leaves the type of the node null, so a later copy of
    // this list would share the object.
    EXPECT_EQ(datalist_last(list)->type, nullptr);
    EXPECT_EQ(datalist_size(list), 1);
    type_free(&__int_typeinfo, x);
}

TEST_F(DatalistTest, ExtraReferenceKeepsTheListUntilLastFree)
{
    fill_abc();
    // The counter holds the extra references beyond the first owner. This call raises it to 1, the
    // free below brings it back to 0 and keeps the list, and the next free is the one that
    // releases it.
    datalist_ref(list);
    datalist_free(list);
    EXPECT_EQ(list->refs, 0);
    EXPECT_EQ(datalist_append(list, &d), 0);
    EXPECT_EQ(items(list), (std::vector<void *>{&a, &b, &c, &d}));
    // TearDown's free releases the arena; the sanitizer build reports anything left.
}

TEST_F(DatalistTest, AllocmemServesFromTheListArena)
{
    unsigned char *p = static_cast<unsigned char *>(datalist_allocmem(list, 10));
    ASSERT_NE(p, nullptr);
    // The usable bytes of a block begin right behind its memblk header.
    unsigned char *start = reinterpret_cast<unsigned char *>(list->pool) + sizeof(memblk);
    EXPECT_GE(p, start);
    EXPECT_LT(p, start + list->pool->size);
    // The list record itself sits at the start of its own first block, so the space used is the
    // record plus the request. The 10 bytes asked for are rounded up to 12.
    EXPECT_EQ(list->pool->size - list->pool->avail, sizeof(datalist) + 12);
}

// The command queue and the member list are made this way: create, then reset.
TEST(DatalistResetTest, ResetListFromCreateKeepsRecordAndItsBlock)
{
    datalist *list = create_datalist();
    ASSERT_NE(list, nullptr);
    // Kept because datalist_init makes the list forget its pool. This pointer is then the one
    // remaining way to release the block in which the record itself lives.
    memblk *record_block = list->pool;
    int a = 1, b = 2;
    ASSERT_EQ(datalist_append(list, &a), 0);

    EXPECT_EQ(datalist_init(list), 0);
    EXPECT_EQ(list->pool, nullptr);
    EXPECT_EQ(datalist_size(list), 0);
    EXPECT_EQ(datalist_first(list), nullptr);

    ASSERT_EQ(datalist_append(list, &b), 0);
    // The append had no pool to draw on and started a new one, separate from the block that holds
    // the record.
    EXPECT_NE(list->pool, record_block);
    EXPECT_EQ(items(list), (std::vector<void *>{&b}));

    // Releases only the nodes' arena; the record lives on in its own block.
    datalist_free(list);
    EXPECT_EQ(datalist_size(list), 0);
    EXPECT_EQ(list->pool, nullptr);
    ASSERT_EQ(datalist_append(list, &a), 0);
    datalist_free(list);
    // Comes last because the list record lies inside this block; list must not be used afterwards.
    memblk_free(&record_block);
}

struct point {
    int x, y;
};

// Global because a type's free operation receives nothing but the object. Tests that read the
// counter set it to zero first.
int point_frees;

// Takes two int arguments from the creating call. A negative x makes the initialisation fail after
// both fields have been written.
int point_init(void *object, va_list args)
{
    point *p = static_cast<point *>(object);
    p->x = va_arg(args, int);
    p->y = va_arg(args, int);
    return p->x < 0 ? -1 : 0;
}

void point_free(void *)
{
    point_frees++;
}

// Returns 1, which differs from the byte count reported for plain ints, so a test can tell that
// this operation ran and that its result was passed on.
int point_copy(void *dst, const void *src)
{
    *static_cast<point *>(dst) = *static_cast<const point *>(src);
    return 1;
}

const typeinfo point_typeinfo = {"point", sizeof(point), point_init, point_free, point_copy};

// Lists create their objects without arguments, so a type they hold reads none. Its copy
// needs a destination that init has prepared, as the list type's own copy does.
struct cell {
    // A negative value makes copying from this cell fail.
    int value;
    // Set by cell_init and required by cell_copy in the destination, which exposes a clone that
    // copies before it initialises.
    int ready;
};

int cell_frees;

int cell_init(void *object, va_list)
{
    static_cast<cell *>(object)->ready = 1;
    return 0;
}

void cell_free(void *)
{
    cell_frees++;
}

// Fails without touching the destination when that was not initialised or when the source holds a
// negative value.
int cell_copy(void *dst, const void *src)
{
    cell *d = static_cast<cell *>(dst);
    const cell *s = static_cast<const cell *>(src);
    if (!d->ready || s->value < 0)
        return -1;
    d->value = s->value;
    return 0;
}

const typeinfo cell_typeinfo = {"cell", sizeof(cell), cell_init, cell_free, cell_copy};

TEST(TypeTest, IntObjectsAreZeroFilledAndCopiedBytewise)
{
    EXPECT_STREQ(__int_typeinfo.name, "int");
    int *x = static_cast<int *>(type_create(&__int_typeinfo));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(*x, 0);
    int src = 0x12345678;
    // For a type copied bytewise the result is the number of bytes, here the 4 of an int.
    EXPECT_EQ(type_copy(&__int_typeinfo, x, &src), 4);
    EXPECT_EQ(*x, src);

    int *y = static_cast<int *>(type_clone(&__int_typeinfo, x));
    ASSERT_NE(y, nullptr);
    EXPECT_NE(y, x);
    EXPECT_EQ(*y, src);
    type_free(&__int_typeinfo, x);
    type_free(&__int_typeinfo, y);
}

TEST(TypeTest, OperationsOfTheTypeAreUsed)
{
    point_frees = 0;
    point *p = static_cast<point *>(type_create(&point_typeinfo, 3, 4));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->x, 3);
    EXPECT_EQ(p->y, 4);
    // The initialisation fails on -1, so no object comes back. The count of 1 at the end belongs
    // to p alone, which shows that the free operation is not run for an object whose
    // initialisation failed.
    EXPECT_EQ(type_create(&point_typeinfo, -1, 0), nullptr);

    point q = {5, 6};
    EXPECT_EQ(type_copy(&point_typeinfo, p, &q), 1);
    EXPECT_EQ(p->x, 5);
    EXPECT_EQ(p->y, 6);

    type_free(&point_typeinfo, p);
    EXPECT_EQ(point_frees, 1);
}

TEST(TypeTest, CloneInitialisesBeforeCopyingAndReleasesOnFailure)
{
    cell_frees = 0;
    // Both cells are built by hand with ready set, so the copy between them can fail for no reason
    // other than the negative value.
    cell good = {8, 1}, bad = {-1, 1};
    EXPECT_EQ(type_copy(&cell_typeinfo, &good, &bad), -1);
    EXPECT_EQ(type_clone(&cell_typeinfo, &bad), nullptr);
    // The clone had initialised its new object before the copy failed, and therefore ran the free
    // operation on it once. The successful clone below adds the second count.
    EXPECT_EQ(cell_frees, 1);

    cell *copy = static_cast<cell *>(type_clone(&cell_typeinfo, &good));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->value, 8);
    type_free(&cell_typeinfo, copy);
    EXPECT_EQ(cell_frees, 2);
}

TEST(TypeTest, ListTypeCreatesAndFreesWholeLists)
{
    EXPECT_STREQ(__datalist_typeinfo.name, "datalist");
    EXPECT_EQ(__datalist_typeinfo.size, sizeof(datalist));
    datalist *list = static_cast<datalist *>(type_create(&__datalist_typeinfo));
    ASSERT_NE(list, nullptr);
    // A list made through its type has its record outside any arena, so there is no pool until the
    // first append creates one.
    EXPECT_EQ(list->pool, nullptr);
    EXPECT_EQ(datalist_size(list), 0);
    int a = 1;
    ASSERT_EQ(datalist_append(list, &a), 0);
    ASSERT_NE(list->pool, nullptr);

    // A record outside its arena is left as an empty list, ready for use again.
    datalist_free(list);
    EXPECT_EQ(list->pool, nullptr);
    EXPECT_EQ(datalist_first(list), nullptr);
    ASSERT_EQ(datalist_append(list, &a), 0);
    // Releases the record as well as the nodes, where datalist_free above left the record in
    // place.
    type_free(&__datalist_typeinfo, list);
}

TEST(TypeTest, CloneOfAListCopiesIntoAFreshList)
{
    datalist *src = create_datalist();
    ASSERT_NE(src, nullptr);
    int a = 1;
    ASSERT_EQ(datalist_append(src, &a), 0);
    // Position 1 equals the size, so the typed element goes to the end and the source holds a, x.
    int *x = static_cast<int *>(datalist_insert_type(src, 1, &__int_typeinfo));
    ASSERT_NE(x, nullptr);
    *x = 42;

    datalist *clone = static_cast<datalist *>(type_clone(&__datalist_typeinfo, src));
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(datalist_size(clone), 2);
    // The clone has an arena of its own, so each list can be freed without regard to the other.
    EXPECT_NE(clone->pool, src->pool);
    std::vector<void *> got = items(clone);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], &a);
    EXPECT_NE(got[1], x);
    EXPECT_EQ(*static_cast<int *>(got[1]), 42);
    EXPECT_EQ(items(src), (std::vector<void *>{&a, x}));

    // The clone's int was read through got, and the clone's free would not release it, so it goes
    // first by hand.
    type_free(&__int_typeinfo, got[1]);
    type_free(&__datalist_typeinfo, clone);
    type_free(&__int_typeinfo, x);
    datalist_free(src);
}

TEST(TypeTest, FailedCopyOfTypedElementStopsTheListCopy)
{
    datalist *src = create_datalist();
    datalist *dst = create_datalist();
    ASSERT_NE(src, nullptr);
    ASSERT_NE(dst, nullptr);
    int a = 1;
    ASSERT_EQ(datalist_append(src, &a), 0);
    // The source becomes a, bad, a. The first element is copied, the cell's copy fails on -1, and
    // the last element is not reached, which leaves the destination with two elements.
    cell *bad = static_cast<cell *>(datalist_insert_type(src, 1, &cell_typeinfo));
    ASSERT_NE(bad, nullptr);
    bad->value = -1;
    ASSERT_EQ(datalist_append(src, &a), 0);

    EXPECT_EQ(datalist_copy(dst, src), -1);
    // What was added before the failure stays, including the new object that failed to fill.
    std::vector<void *> got = items(dst);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], &a);
    // The cell created for the failed copy is still a real object that the destination does not
    // release, so the test has to.
    type_free(&cell_typeinfo, got[1]);
    type_free(&cell_typeinfo, bad);
    datalist_free(dst);
    datalist_free(src);
}

}  // namespace
