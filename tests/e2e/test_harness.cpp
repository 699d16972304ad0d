// The stand-in parent itself, driven with /bin/sh and coreutils instead of
// tavrik: the camera tests lean on its kills, its line checks and its pipe
// control, so these must be right before any of those results mean much.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

e2e::RunPlan shell(const std::string& script) {
    e2e::RunPlan plan;
    plan.program = "/bin/sh";
    plan.args = {"-c", script};
    plan.timeout = 30s;
    return plan;
}

TEST(Harness, SplitsStderrIntoLinesAndFlagsAMissingLastNewline) {
    e2e::RunPlan plan = shell("printf 'one\\ntwo\\n' >&2; printf 'three' >&2; exit 7");
    plan.waive.lines_whole = "the last line has no newline on purpose";
    const e2e::RunResult r = e2e::run_to_completion(plan);
    SCOPED_TRACE(e2e::describe(r));
    EXPECT_EQ(r.exit, e2e::exited(7));
    EXPECT_EQ(e2e::texts(r.lines), (std::vector<std::string>{"one", "two", "three"}));
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_TRUE(r.lines[0].complete);
    EXPECT_FALSE(r.lines[2].complete);
    EXPECT_TRUE(r.partial_last_line);
    EXPECT_EQ(r.stderr_bytes, "one\ntwo\nthree");
    EXPECT_LE(r.started, r.lines[0].t);
    EXPECT_LE(r.lines[0].t, r.finished);
    EXPECT_TRUE(r.stdout_bytes.empty());
    EXPECT_TRUE(e2e::is_record_stream(r));
}

TEST(Harness, StdinIsEmptyAndStdoutTextIsNoRecordStream) {
    const e2e::RunResult r = e2e::run_to_completion(shell("cat; echo done"));
    SCOPED_TRACE(e2e::describe(r));
    EXPECT_EQ(r.exit, e2e::exited(0));
    EXPECT_EQ(std::string(r.stdout_bytes.begin(), r.stdout_bytes.end()), "done\n");
    ASSERT_TRUE(r.stream_error.has_value());
    EXPECT_EQ(r.stream_error->offset, 0u);
    EXPECT_TRUE(r.records.empty());
}

// Gone, or a zombie nobody has reaped yet.
bool process_is_gone(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
}

// One sleeper in our process group, one in a session of its own (out of
// reach of a killpg): both must go.
TEST(Harness, TimeoutKillsTheWholeProcessTree) {
    e2e::RunPlan plan = shell("sleep 1000 & setsid sleep 1000 & echo $! >&2; wait");
    plan.timeout = 1s;
    const e2e::RunResult r = e2e::run_to_completion(plan);
    SCOPED_TRACE(e2e::describe(r));
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit, e2e::killed_by(SIGKILL));
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_TRUE(process_is_gone(r.lines[0].text)) << "pid " << r.lines[0].text;
}

TEST(Harness, WaitsEndWhenTheirConditionCanNoLongerHold) {
    e2e::Run run = e2e::start(shell("echo only >&2"));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(e2e::wait_for_line(run, "never", 120s));
    EXPECT_FALSE(e2e::wait_for_records(run, 1, 120s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);
    EXPECT_TRUE(e2e::wait_for_line(run, std::regex("^on")));
    EXPECT_EQ(e2e::wait_for_exit(run), e2e::exited(0));
}

TEST(Harness, SignalReachesTheProgram) {
    e2e::Run run =
        e2e::start(shell("trap 'echo stopping >&2; exit 5' TERM; echo ready >&2; "
                         "while :; do sleep 0.05; done"));
    ASSERT_TRUE(e2e::wait_for_line(run, "ready")) << e2e::describe(run);
    ASSERT_TRUE(e2e::send_signal(run, SIGTERM));
    const e2e::RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));
    EXPECT_EQ(r.exit, e2e::exited(5));
    EXPECT_EQ(e2e::texts(r.lines), (std::vector<std::string>{"ready", "stopping"}));
}

// `yes` writes until its pipe breaks: with SIGPIPE at its default it dies of
// it, with SIGPIPE ignored it sees EPIPE and says so.
TEST(Harness, ClosingStdoutBreaksTheWritersPipe) {
    for (const bool ignore : {false, true}) {
        SCOPED_TRACE(ignore ? "SIGPIPE ignored" : "SIGPIPE default");
        e2e::RunPlan plan;
        plan.program = "/usr/bin/yes";
        plan.timeout = 30s;
        plan.ignore_sigpipe = ignore;
        e2e::Run run = e2e::start(plan);
        e2e::close_stdout_reader(run);
        const e2e::RunResult r = e2e::finish(run);
        SCOPED_TRACE(e2e::describe(r));
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(r.stdout_closed_by_us);
        if (ignore) {
            EXPECT_EQ(r.exit, e2e::exited(1));
            EXPECT_NE(r.stderr_bytes.find("Broken pipe"), std::string::npos);
        } else {
            EXPECT_EQ(r.exit, e2e::killed_by(SIGPIPE));
        }
    }
}

TEST(Harness, PausedStdoutHoldsTheWriterUntilResumed) {
    // The writer announces each 64 KiB block on stderr; with stdout paused
    // and a small pipe it cannot get far.
    e2e::RunPlan plan = shell(
        "i=0; while [ $i -lt 40 ]; do head -c 65536 /dev/zero; i=$((i+1)); "
        "echo block $i >&2; done");
    plan.stdout_pipe_size = 65536;
    e2e::Run run = e2e::start(plan);
    e2e::pause_reading(run);
    EXPECT_FALSE(e2e::wait_for_line(run, "block 10", 1s)) << e2e::describe(run);
    e2e::resume_reading(run);
    EXPECT_TRUE(e2e::wait_for_line(run, "block 40")) << e2e::describe(run);
    const e2e::RunResult r = e2e::finish(run);
    SCOPED_TRACE(e2e::describe(r));
    EXPECT_EQ(r.exit, e2e::exited(0));
    EXPECT_EQ(r.stdout_bytes.size(), 40u * 65536u);
}

}  // namespace
