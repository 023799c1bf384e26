#include "server/http/IdFileCache.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using zuvo::TSmallFileCache;
namespace fs = std::filesystem;

namespace {
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
}  // namespace

TEST(SmallFileCache, ServesWhatIsOnDiskNow) {
    char tmpl[] = "/tmp/zuvo-filecache-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string a = dir + "/a.html";
    TSmallFileCache cache;

    Write(a, "first");
    ASSERT_TRUE(cache.Get(a));
    EXPECT_EQ(*cache.Get(a), "first");

    // Same size, new content, within the same clock tick: a freshly changed
    // file is not kept, so the new content is served.
    Write(a, "secnd");
    EXPECT_EQ(*cache.Get(a), "secnd");

    // A file replaced by another one under the same name.
    Write(dir + "/b.html", "other file");
    fs::rename(dir + "/b.html", a);
    EXPECT_EQ(*cache.Get(a), "other file");

    // Gone, a folder, or too large: not served from memory.
    fs::remove(a);
    EXPECT_FALSE(cache.Get(a));
    EXPECT_FALSE(cache.Get(dir));
    Write(a, std::string(TSmallFileCache::MaxFileSize + 1, 'x'));
    EXPECT_FALSE(cache.Get(a));

    Write(a, "");
    ASSERT_TRUE(cache.Get(a));
    EXPECT_EQ(*cache.Get(a), "");
    fs::remove_all(dir);
}

TEST(SmallFileCache, KeepsAnOlderFileUntilItChanges) {
    char tmpl[] = "/tmp/zuvo-filecache-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string a = dir + "/old.html";
    Write(a, "one");
    // ctime cannot be set back, so wait out the two-second window.
    sleep(2);
    TSmallFileCache cache;
    const std::string* first = cache.Get(a);
    ASSERT_TRUE(first);
    EXPECT_EQ(cache.Get(a), first);  // the same bytes in memory
    Write(a, "two");
    EXPECT_EQ(*cache.Get(a), "two");
    fs::remove_all(dir);
}
