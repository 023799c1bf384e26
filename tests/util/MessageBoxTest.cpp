/*
 * Tests the plat message box hub, where one sink shows each box and listeners added by callback
 * also see each box until removed by their id. A recording sink replaces the display so the test
 * can inspect what reached it. Resetting the sink to null puts the standard-error sink back in
 * force, and the second test captures that sink's output.
 */
#include "platform/MessageBox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

#include "TestSupport.h"

namespace {

struct Box {
    std::string text, caption;
    plat::MessageKind kind;
};

// Keeps every box it is asked to show, in order.
class RecordingSink : public plat::MessageBoxSink {
public:
    void Show(const std::string& text, const std::string& caption, plat::MessageKind kind) override {
        boxes.push_back({text, caption, kind});
    }
    std::vector<Box> boxes;
};

}  // namespace

TEST(MessageBox, SinkAndListenersSeeEveryBox) {
    auto sink = std::make_shared<RecordingSink>();
    plat::SetMessageBoxSink(sink);
    std::vector<std::string> logged;
    // This listener throws, to show the box still reaches the sink and the next listener.
    int bad = plat::AddMessageBoxListener([](const std::string&, const std::string&, plat::MessageKind) {
        throw std::runtime_error("log is gone");
    });
    int id = plat::AddMessageBoxListener(
        [&](const std::string& text, const std::string& caption, plat::MessageKind) { logged.push_back(caption + ":" + text); });

    plat::ShowMessageBox("first", "Error", plat::MessageKind::Error);
    // Both listeners are removed before the second box, so only "first" is logged.
    plat::RemoveMessageBoxListener(id);
    plat::RemoveMessageBoxListener(bad);
    plat::ShowMessageBox("second", "Info", plat::MessageKind::Information);

    ASSERT_EQ(sink->boxes.size(), 2u);  // a throwing listener does not keep the box away
    EXPECT_EQ(sink->boxes[0].text, "first");
    EXPECT_EQ(sink->boxes[0].caption, "Error");
    EXPECT_EQ(sink->boxes[0].kind, plat::MessageKind::Error);
    EXPECT_EQ(logged, std::vector<std::string>{"Error:first"});
    plat::SetMessageBoxSink(nullptr);
    // SetMessageBoxSink(nullptr) installs a StdErrMessageBoxSink rather than leaving no sink.
    EXPECT_NE(dynamic_cast<plat::StdErrMessageBoxSink*>(plat::MessageBoxSinkInForce().get()), nullptr);
}

TEST(MessageBox, DefaultSinkWritesToStandardError) {
    testsupport::TempDir dir;
    std::string path = dir / "stderr";
    // Descriptor 2 is pointed at a file for the call and then restored from a saved duplicate.
    int saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    plat::SetMessageBoxSink(nullptr);
    plat::ShowMessageBox("WARNING! Something failed.\r\nThe specified file was not found.", "Error",
                         plat::MessageKind::Error);
    dup2(saved, 2);
    close(saved);
    // The caption comes first, followed by ": ". CR LF in the text becomes one LF, and one LF ends
    // the box.
    EXPECT_EQ(testsupport::ReadFile(path), "Error: WARNING! Something failed.\nThe specified file was not found.\n");
}
