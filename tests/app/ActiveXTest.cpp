// COM self-registration with a small test library, and the ASP Classic
// controller against a recording stand-in for its component.
#include <gtest/gtest.h>

#include "server/app/uASPClassic.h"
#include "server/app/uActiveXUtil.h"
#include "tests/app/RecordingWebSvr.h"
#include "tests/app/SideServicesTestUtil.h"

using namespace zuvo;
using namespace svctest;

namespace {

// A folder (with a blank in its name) holding copies of the test libraries.
struct ComFolder {
    // Each test gets its own temporary root. The blank in "com dir" makes registration cope with
    // spaces in the library's folder.
    std::string root = MakeTempDir("activex");
    std::string dir = root + "/com dir";
    ComFolder() {
        fs::create_directories(dir);
        fs::copy_file(ACTIVEX_TEST_LIB, dir + "/test.so");
        fs::copy_file(ACTIVEX_NOENTRY_LIB, dir + "/none.so");
        // A file with a library's name but no library inside, used to check a load failure.
        WriteFile(dir + "/text.so", "not a library");
    }
    ~ComFolder() { fs::remove_all(root); }
    // The test library writes registry.log into the current folder. The log turning up in dir
    // therefore shows that the entry ran with the library's folder as the current folder.
    std::string Registry() const { return ReadFile(dir + "/registry.log"); }
};

}  // namespace

TEST(ActiveX, RegistrationRunsTheEntryInTheLibrarysFolder) {
    ComFolder com;
    const fs::path before = fs::current_path();
    struct Case {
        std::string path;
        bool reg;
        std::string registry;  // registry.log afterwards
    } cases[] = {
        {com.dir + "/test.so", true, "register\n"},
        {com.dir + "/test.so", false, "register\nunregister\n"},
        {com.dir + "/none.so", true, "register\nunregister\n"},     // no entry: passed over
        {com.dir + "/text.so", true, "register\nunregister\n"},     // does not load
        {com.dir + "/missing.so", false, "register\nunregister\n"},
        {com.root + "/no folder/x.so", true, "register\nunregister\n"},
        {"", true, "register\nunregister\n"},
    };
    for (const auto& c : cases) {
        if (c.reg)
            RegisterActiveX(c.path);
        else
            UnregisterActiveX(c.path);
        EXPECT_EQ(com.Registry(), c.registry) << c.path;
        // The current folder is restored after every call, failed ones included.
        EXPECT_EQ(fs::current_path(), before) << c.path;
    }

    // A relative name is taken from the current folder, "\" as separator.
    fs::current_path(com.root);
    // A relative name with "\" separators is resolved from the current folder, which is com.root
    // here.
    RegisterActiveX("com dir\\test.so");
    EXPECT_EQ(fs::current_path(), fs::path(com.root));
    fs::current_path(before);
    EXPECT_EQ(com.Registry(), "register\nunregister\nregister\n");
}

namespace {

struct AspFixture : ::testing::Test {
    std::string root = MakeTempDir("asp");
    std::string app = root + "/site";
    // Makes "##ZUVOPATH##" in VirtualPathList expand to app, as the expected "/db/" entry shows.
    ScopedFolders folders{app, root};
    ScopedBoxes boxes;
    // Shared with the recording factory, so the test can read every call the controller made on
    // its component.
    std::shared_ptr<test::TWebSvrRecord> rec = std::make_shared<test::TWebSvrRecord>();

    void SetUp() override { fs::create_directories(app); }
    void TearDown() override { fs::remove_all(root); }

    void Fill(TASPClassic& asp) {
        asp.Port = 8081;
        asp.DefaultDocument = "default.asp";
        asp.DocumentRoot = app + "/www";
        asp.AppPath = app + "/";
        asp.LogLevel = 2;
        asp.LogPath = root + "/temp/asp.log";
        // Holds an empty line, a line without "=" and one with an empty extension; only htm, css
        // and HTM reach the component. "bare" in VirtualPathList is dropped the same way.
        asp.MimeTypeList = {"htm=text/html", "", "css=text/css", "HTM=text/plain", "no pair", "=x/y"};
        asp.VirtualPathList = {"/db/=##ZUVOPATH##\\data", "/pub/=/srv/pub/", "bare"};
        asp.ServerVariableList = {"ZUVO_TEMP=/t", "ZUVO_ZUVOPATH=" + app, "ZUVO_DOCUMENTROOT=" + app + "/www"};
    }
};

}  // namespace

TEST_F(AspFixture, StartHandsOverEverythingInOrder) {
    TASPClassic asp(test::RecordingFactory(rec));
    Fill(asp);
    asp.Start();
    // The settings come first, then MIME types, then virtual folders, and StartServer is last.
    // ProcessDefaultFiles=0 is sent although Fill never sets it.
    std::vector<std::string> want = {
        "DefaultDirectory=" + app + "/www",
        "Port=8081",
        "DefaultDocument=default.asp",
        "ProcessDefaultFiles=0",
        "LogPath=" + root + "/temp/asp.log",
        "LogLevel=2",
        "MIMETypes.Add(.htm, text/html)",
        "MIMETypes.Add(.css, text/css)",
        "MIMETypes.Add(.HTM, text/html)",  // the value of the first line of that name
        "VirtualDirs.Add(/db/, " + app + "/data)",
        "VirtualDirs.Add(/pub/, /srv/pub/)",  // a trailing separator stays
        "StartServer",
    };
    EXPECT_EQ(rec->calls, want);
    EXPECT_TRUE(boxes.rec->Boxes().empty());

    // Every page request gets the server variables, in list order.
    ASSERT_NE(rec->server, nullptr);
    std::vector<std::string> vars = {"ServerVariables.Add(ZUVO_TEMP, /t)",
                                     "ServerVariables.Add(ZUVO_ZUVOPATH, " + app + ")",
                                     "ServerVariables.Add(ZUVO_DOCUMENTROOT, " + app + "/www)"};
    // Two page requests giving the same list show that the variables are added for each request,
    // not once.
    EXPECT_EQ(rec->server->RequestPage(), vars);
    EXPECT_EQ(rec->server->RequestPage(), vars);

    // Cleared so that only Stop's calls are compared.
    rec->calls.clear();
    asp.Stop();
    EXPECT_EQ(rec->calls, std::vector<std::string>{"StopServer"});
}

TEST_F(AspFixture, FailedStartShowsTheComponentsError) {
    // The recorded component refuses to start, which should lead to the first error box.
    rec->startResult = false;
    {
        TASPClassic asp(test::RecordingFactory(rec));
        Fill(asp);
        asp.Start();
    }
    // The program's own component is never available here.
    {
        // Without a factory, Start still leaves a Server object and Stop can still be called; the
        // second box reports the component as not available.
        TASPClassic asp;
        Fill(asp);
        asp.Start();
        ASSERT_NE(asp.Server, nullptr);
        asp.Stop();
    }
    auto boxes_ = boxes.rec->Boxes();
    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_EQ(boxes_[0].text, "Can not start the ASP Classic Server\r\nWINSOCK reports Address already in use");
    EXPECT_EQ(boxes_[0].caption, "Error");
    EXPECT_EQ(boxes_[1].text,
              "Can not start the ASP Classic Server\r\nWINSOCK reports the ActiveServer Component is not available on "
              "this system.");
}

TEST_F(AspFixture, RegistersItsLibraryAndUnregistersItEvenWithoutAServer) {
    // The test library under the component library's name makes Start's registration log to
    // app/registry.log.
    fs::copy_file(ACTIVEX_TEST_LIB, app + "/" + WebSvrLibraryName);
    {
        TASPClassic asp(test::RecordingFactory(rec));
        Fill(asp);
        asp.Start();
        EXPECT_EQ(ReadFile(app + "/registry.log"), "register\n");
        asp.Stop();
        EXPECT_EQ(ReadFile(app + "/registry.log"), "register\nunregister\n");
    }
    // A component that cannot be made ends the start at that step.
    TASPClassic broken([]() -> std::unique_ptr<IServer> { throw std::runtime_error("Class not registered"); });
    Fill(broken);
    EXPECT_THROW(broken.Start(), std::runtime_error);
    EXPECT_EQ(broken.Server, nullptr);
    broken.Stop();
    EXPECT_EQ(ReadFile(app + "/registry.log"), "register\nunregister\nregister\nunregister\n");
}
