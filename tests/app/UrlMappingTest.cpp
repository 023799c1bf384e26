#include "server/app/uUrlMapping.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace zuvo {
namespace {

// A file system given as a set of files and folders.
class FakeProbe : public TFileProbe {
public:
    FakeProbe(std::set<std::string> files, std::set<std::string> folders)
        : files_(std::move(files)), folders_(std::move(folders)) {}
    TPathKind Kind(const std::string& path) const override {
        asked.push_back(path);
        // as stat() does: "name/" is a folder or nothing
        if (path.size() > 1 && path.back() == '/')
            return folders_.count(path.substr(0, path.size() - 1)) ? TPathKind::Folder : TPathKind::None;
        if (files_.count(path)) return TPathKind::File;
        if (folders_.count(path)) return TPathKind::Folder;
        return TPathKind::None;
    }
    mutable std::vector<std::string> asked;

private:
    std::set<std::string> files_, folders_;
};

const std::string Root = "/site/www";

FakeProbe SiteProbe() {
    return FakeProbe(
        {
            Root + "/index.html",
            Root + "/docs/index.php",
            Root + "/cgi/test.php",
            Root + "/Zuvo/Shutdown",  // only for the case that names it below
            Root + "/a b/é.txt",
            "/site/www2/secret.txt",
            "/site/WWW/secret.txt",
            "/site/secret.txt",
            "/etc/passwd",
        },
        {"/", "/site", Root, Root + "/docs", Root + "/empty", Root + "/cgi", Root + "/Zuvo", "/site/www2",
         "/site/WWW", "/etc"});
}

TEST(NormalisePath, ResolvesLikeAFullPathFunction) {
    const std::map<std::string, std::string> cases = {
        {"/a/b/c", "/a/b/c"},
        {"/a//b///c", "/a/b/c"},
        {"/a/./b/.", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/a/b/../../../../c", "/c"},
        {"/..", "/"},
        {"/a/b/", "/a/b/"},
        {"/a/b/..\\", "/a/"},
        {"\\a\\b\\c", "/a/b/c"},
        {"/a\\..\\..\\etc", "/etc"},
        {"/a/...", "/a/..."},
        {"/a/..b/c..", "/a/..b/c.."},
        {"relative/x", "/relative/x"},
        {"", "/"},
        {"/", "/"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(NormalisePath(in), out) << in;
}

struct Case {
    std::string document;
    TUrlAction action;
    std::string mapped;         // MappedPath (File, Forbidden, NotFound, Shutdown) or Location (Redirect)
    std::string documentPath;   // new DocumentPath when changed, "" when unchanged
    std::string defaultDocument = {};
    std::string pathInfo = {};
};

TEST(UrlMapping, TableOfRequests) {
    const TUrlMapping mapping(Root, {"default.htm", "index.php", "index.html"});
    const auto F = TUrlAction::File, R = TUrlAction::Redirect, X = TUrlAction::Forbidden,
               N = TUrlAction::NotFound;
    const std::vector<Case> cases = {
        // plain files
        {"/index.html", F, Root + "/index.html", ""},
        {"/a b/é.txt", F, Root + "/a b/é.txt", ""},
        {"/./index.html", F, Root + "/index.html", "/index.html"},
        {"/docs/../index.html", F, Root + "/index.html", "/index.html"},
        {"/docs/..\\index.html", F, Root + "/index.html", "/index.html"},
        {"//index.html", F, Root + "/index.html", "/index.html"},
        // the root and folders: default documents in list order, redirect without "/"
        {"/", F, Root + "/index.html", "/index.html", "index.html"},
        {"/docs/", F, Root + "/docs/index.php", "/docs/index.php", "index.php"},
        {"/docs", R, "/docs/", ""},
        {"/docs/.", R, "/docs/./", ""},
        {"/docs/ ", N, Root + "/docs/ ", ""},
        {"", R, "/", ""},
        {"/empty/", N, Root + "/empty/", ""},
        {"/empty", R, "/empty/", ""},
        // path info: the longest leading file is the script
        {"/cgi/test.php/extra/info", F, Root + "/cgi/test.php", "/cgi/test.php", "", "/extra/info"},
        {"/cgi/test.php/", F, Root + "/cgi/test.php", "/cgi/test.php", "", "/"},
        {"/cgi/test.php//a/./b/", F, Root + "/cgi/test.php", "/cgi/test.php", "", "/a/b/"},
        {"/docs/index.php/x", F, Root + "/docs/index.php", "/docs/index.php", "", "/x"},
        {"/index.html/x", F, Root + "/index.html", "/index.html", "", "/x"},
        {"/cgi/x/../test.php/info", F, Root + "/cgi/test.php", "/cgi/test.php", "", "/info"},
        {"/cgi\\test.php\\a", F, Root + "/cgi/test.php", "/cgi/test.php", "", "/a"},
        // nothing there
        {"/missing.html", N, Root + "/missing.html", ""},
        {"/cgi/missing.php/a/b", N, Root + "/cgi/missing.php/a/b", ""},
        // traversal: ".." (the engine has already decoded %2e%2e), "\" (a decoded %5c)
        {"/../secret.txt", X, "/site/secret.txt", ""},
        {"/../../etc/passwd", X, "/etc/passwd", ""},
        {"/../../../../../etc/passwd", X, "/etc/passwd", ""},
        {"/..\\secret.txt", X, "/site/secret.txt", ""},
        {"\\..\\..\\etc\\passwd", X, "/etc/passwd", ""},
        {"/docs\\..\\..\\secret.txt", X, "/site/secret.txt", ""},
        {"/..\\..\\etc/passwd/x", X, "/etc/passwd", ""},
        // neighbouring folders whose names begin like the root's, in any case
        {"/../www2/secret.txt", X, "/site/www2/secret.txt", ""},
        {"2/secret.txt", X, "/site/www2/secret.txt", ""},
        {"/../WWW/secret.txt", X, "/site/WWW/secret.txt", ""},
        {"/../www/index.html", F, Root + "/index.html", "/index.html"},
        {"/../www2/", N, "/site/www2/", ""},
        // the shutdown URL: only where no file of that name exists, case matters
        {"/zuvo/shutdown", N, Root + "/zuvo/shutdown", ""},
    };
    const FakeProbe probe = SiteProbe();
    for (const Case& c : cases) {
        SCOPED_TRACE("document \"" + c.document + "\"");
        const TUrlMapResult r = mapping.Map(c.document, probe);
        EXPECT_EQ(r.Action, c.action);
        EXPECT_EQ(c.action == R ? r.Location : r.MappedPath, c.mapped);
        EXPECT_EQ(r.DocumentPathChanged, !c.documentPath.empty());
        EXPECT_EQ(r.DocumentPath, c.documentPath);
        EXPECT_EQ(r.DefaultDocument, c.defaultDocument);
        EXPECT_EQ(r.PathInfo, c.pathInfo);
    }
}

TEST(UrlMapping, ShutdownUrlOnlyWhereNoFileIsThere) {
    const TUrlMapping mapping(Root, {"index.html"});
    const FakeProbe none({}, {Root});
    EXPECT_EQ(mapping.Map("/Zuvo/Shutdown", none).Action, TUrlAction::Shutdown);
    EXPECT_EQ(mapping.Map("/Zuvo/Shutdown", none).MappedPath, Root + "/Zuvo/Shutdown");
    EXPECT_EQ(mapping.Map("/Zuvo/Shutdown/", none).Action, TUrlAction::NotFound);
    // a file of that name is served as a file
    const FakeProbe probe = SiteProbe();
    EXPECT_EQ(mapping.Map("/Zuvo/Shutdown", probe).Action, TUrlAction::File);
}

TEST(UrlMapping, RootIsNormalisedOnceAndStaticRequestsProbeOnce) {
    const TUrlMapping mapping("/site/./www/", {});
    EXPECT_EQ(mapping.DocumentRoot(), Root);
    const FakeProbe probe = SiteProbe();
    const TUrlMapResult r = mapping.Map("/index.html", probe);
    EXPECT_EQ(r.Action, TUrlAction::File);
    EXPECT_EQ(probe.asked.size(), 1u);
}

TEST(UrlMapping, WalkBackStopsOneLevelAboveTheRoot) {
    const TUrlMapping mapping(Root, {});
    const FakeProbe probe({}, {});
    mapping.Map("/a/b/c", probe);
    ASSERT_FALSE(probe.asked.empty());
    EXPECT_EQ(probe.asked.back(), "/site");
    for (const std::string& p : probe.asked) EXPECT_GE(p.size(), std::string("/site").size()) << p;
}

// The real probe: files, folders, links, and names the system would cut short.
TEST(StatProbe, KindsOnTheRealFileSystem) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("zuvo-probe-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "f.php") << "x";
    fs::create_symlink(dir / "f.php", dir / "link.php");
    fs::create_directory_symlink(dir / "sub", dir / "linkdir");
    ::mkfifo((dir / "fifo").c_str(), 0600);

    const TStatProbe probe;
    EXPECT_EQ(probe.Kind((dir / "f.php").string()), TPathKind::File);
    EXPECT_EQ(probe.Kind((dir / "sub").string()), TPathKind::Folder);
    EXPECT_EQ(probe.Kind((dir / "link.php").string()), TPathKind::File);
    EXPECT_EQ(probe.Kind((dir / "linkdir").string()), TPathKind::Folder);
    EXPECT_EQ(probe.Kind((dir / "fifo").string()), TPathKind::None);
    EXPECT_EQ(probe.Kind((dir / "none").string()), TPathKind::None);
    EXPECT_EQ(probe.Kind((dir / "f.php/").string()), TPathKind::None);
    EXPECT_EQ(probe.Kind(""), TPathKind::None);
    // "f.php\0.txt" must not reach the file f.php (a decoded %00)
    EXPECT_EQ(probe.Kind((dir / "f.php").string() + std::string("\0.txt", 5)), TPathKind::None);

    // The last look is lent to the file sender only for the file it found.
    const std::string file = (dir / "f.php").string();
    EXPECT_EQ(TStatProbe::LastFileLook(file), nullptr);  // the last look was at another path
    probe.Kind(file);
    ASSERT_NE(TStatProbe::LastFileLook(file), nullptr);
    EXPECT_EQ(TStatProbe::LastFileLook((dir / "link.php").string()), nullptr);
    for (const std::string& other : {(dir / "sub").string(), (dir / "none").string(), std::string()}) {
        probe.Kind(file);
        probe.Kind(other);
        EXPECT_EQ(TStatProbe::LastFileLook(file), nullptr) << other;
    }

    // Through the mapping: a link inside the site is followed; a NUL is not found.
    const TUrlMapping mapping(dir.string(), {"link.php"});
    EXPECT_EQ(mapping.Map("/link.php", probe).Action, TUrlAction::File);
    EXPECT_EQ(mapping.Map("/linkdir", probe).Action, TUrlAction::Redirect);
    EXPECT_EQ(mapping.Map("/", probe).DocumentPath, "/link.php");
    EXPECT_EQ(mapping.Map(std::string("/f.php\0.txt", 11), probe).Action, TUrlAction::NotFound);
    // Through a link to a folder elsewhere: the checked path is the one the
    // runners get, never the written one that the system would resolve
    // through the link.
    const fs::path outside = dir.string() + "-out";
    fs::create_directories(outside / "deep");
    std::ofstream(outside / "f.php") << "outside";
    fs::create_directory_symlink(outside / "deep", dir / "out");
    const TUrlMapResult r = mapping.Map("/out/../f.php", probe);
    EXPECT_EQ(r.Action, TUrlAction::File);
    EXPECT_EQ(r.MappedPath, (dir / "f.php").string());
    EXPECT_EQ(r.DocumentPath, "/f.php");
    EXPECT_TRUE(r.DocumentPathChanged);
    fs::remove_all(outside);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zuvo
