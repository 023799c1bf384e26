// Loads and unloads that survive a library's own start-up and clean-up code.
// A fault inside this process's loader leaves the loader locked for good, so
// those cases run in a process of their own (death tests).
#include "platform/DynLib.h"
#include "platform/FaultGuard.h"
#include "tests/common/LoadedHere.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

const std::string kDir = DYNLIB_TEST_DIR;

std::string Lib(const std::string& name) { return kDir + "/" + name + ".so"; }

using testsupport::LoadedHere;

TEST(DynLibContained, StartUpCodeThatEndsTheProgramIsNeverLoadedHere) {
    struct Case {
        const char* name;
        int signal;
    } cases[] = {{"start_null", SIGSEGV}, {"start_abort", SIGABRT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        int fault = -1;
        plat::DynLib lib = plat::DynLib::LoadContained(Lib(c.name), &error, &fault);
        EXPECT_FALSE(lib);
        EXPECT_EQ(fault, c.signal);
        EXPECT_EQ(error, Lib(c.name) + ": its start-up code ends the program (" + plat::FaultSignalName(c.signal) + ")");
        EXPECT_FALSE(LoadedHere(Lib(c.name)));
    }
    // The loader is untouched: libraries load and unload as before.
    EXPECT_FALSE(plat::LoaderFaulted());
    std::string error;
    int fault = -1;
    plat::DynLib plain = plat::DynLib::LoadContained(Lib("plain"), &error, &fault);
    ASSERT_TRUE(plain) << error;
    EXPECT_EQ(fault, 0);
    auto value = plain.Function<int (*)()>("plain_value");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 42);
    EXPECT_EQ(plain.UnloadContained(), 0);
    EXPECT_FALSE(LoadedHere(Lib("plain")));
    // A file that is not there is the loader's own refusal, no fault.
    plat::DynLib missing = plat::DynLib::LoadContained(kDir + "/missing.so", &error, &fault);
    EXPECT_FALSE(missing);
    EXPECT_EQ(fault, 0);
    EXPECT_NE(error.find("missing.so"), std::string::npos) << error;
}

// Start-up code that faults here and not in the trial (it faults only in a
// program with threads): the fault is contained, and from then on nothing is
// loaded or unloaded; the program ends by ExitWithoutUnloading.
TEST(DynLibContainedDeathTest, AFaultInsideTheLoadHereLocksTheLoaderForGood) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::thread other([] { pause(); });
            other.detach();
            std::string error;
            int fault = 0;
            plat::DynLib lib = plat::DynLib::LoadContained(Lib("start_threads"), &error, &fault);
            if (lib || fault != SIGSEGV) _exit(1);
            if (error != Lib("start_threads") + ": its start-up code faulted (SIGSEGV)") _exit(2);
            if (!plat::LoaderFaulted()) _exit(3);
            plat::DynLib plain = plat::DynLib::Load(Lib("plain"), &error);
            if (plain || error.find("library loader locked") == std::string::npos) _exit(4);
            plat::ExitWithoutUnloading(7);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST(DynLibContainedDeathTest, AFaultInTheCleanUpCodeIsContained) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string error;
            int fault = 0;
            plat::DynLib lib = plat::DynLib::LoadContained(Lib("end_fault"), &error, &fault);
            if (!lib || fault != 0) _exit(1);
            if (lib.UnloadContained() != SIGSEGV || lib) _exit(2);
            if (!plat::LoaderFaulted()) _exit(3);
            plat::DynLib plain = plat::DynLib::LoadContained(Lib("plain"), &error, &fault);
            if (plain || fault != 0) _exit(4);
            // The half-unloaded library's clean-up code would run again in a plain exit.
            plat::ExitWithoutUnloading(7);
        },
        ::testing::ExitedWithCode(7), "");
}

}  // namespace
