/*
 * Puts counting hooks that can be told to fail into the allocation layer and checks that its calls
 * reach them, that a failing hook gives null and that an overflowing size never gets as far as a
 * hook. The fixture clears the counters and installs the hooks before a test and puts the C
 * library's functions back afterwards. Counters and failure flag are globals because plain
 * function pointers carry no context.
 */
#include "vrel_mem.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

namespace {

/* Hooks that count their calls and hand out blocks pre-filled with 0xA5. */
int g_allocs, g_reallocs, g_frees;
bool g_fail;

void *test_alloc(size_t n) {
    g_allocs++;
    if (g_fail)
        return nullptr;
    void *p = malloc(n);
    if (p != nullptr)
        memset(p, 0xA5, n);
    return p;
}
void *test_realloc(void *p, size_t n) {
    g_reallocs++;
    return g_fail ? nullptr : realloc(p, n);
}
void test_free(void *p) {
    g_frees++;
    free(p);
}

class VrelMem : public ::testing::Test {
protected:
    void SetUp() override {
        g_allocs = g_reallocs = g_frees = 0;
        g_fail = false;
        vrel_mem_config(test_alloc, test_realloc, test_free);
    }
    void TearDown() override { vrel_mem_config(malloc, realloc, free); }
};

} // namespace

TEST_F(VrelMem, CallsGoThroughTheInstalledHooks) {
    EXPECT_EQ(test_alloc, vrel_mem_get_alloc_f());
    EXPECT_EQ(test_realloc, vrel_mem_get_realloc_f());
    EXPECT_EQ(test_free, vrel_mem_get_free_f());

    auto *z = static_cast<unsigned char *>(vrel_mem_calloc(4, 8));
    ASSERT_NE(nullptr, z);
    // The hook filled these 4 * 8 bytes with 0xA5, so the zeros can only come from the calloc
    // itself.
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(0, z[i]) << i;
    void *p = vrel_mem_alloc(16);
    p = vrel_mem_realloc(p, 64);
    char *s = vrel_mem_strdup("text");
    ASSERT_NE(nullptr, s);
    EXPECT_STREQ("text", s);
    vrel_mem_free(z);
    vrel_mem_free(p);
    vrel_mem_free(s);
    vrel_mem_free(nullptr);
    // The calloc, the alloc and the strdup make three; freeing null did not reach the hook, or the
    // frees would be four.
    EXPECT_EQ(3, g_allocs);
    EXPECT_EQ(1, g_reallocs);
    EXPECT_EQ(3, g_frees);
}

TEST_F(VrelMem, FailuresGiveNull) {
    g_fail = true;
    EXPECT_EQ(nullptr, vrel_mem_calloc(4, 8));
    EXPECT_EQ(nullptr, vrel_mem_strdup("x"));
    EXPECT_EQ(nullptr, vrel_mem_strdup(nullptr));
    g_fail = false;
    // A product that overflows is refused before the hook is asked.
    int before = g_allocs;
    EXPECT_EQ(nullptr, vrel_mem_calloc(SIZE_MAX / 2, 4));
    EXPECT_EQ(before, g_allocs);
}
