// A console run against the process's real standard output (a pipe read by
// the test): its pieces reach the console together, in order, while other
// threads keep writing lines, which come before or after it, whole.
#include "shell/console.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(ConsoleRun, PiecesReachTheConsoleTogetherWhileOthersWrite) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    std::fflush(stdout);
    const int test_output = ::dup(STDOUT_FILENO);
    ASSERT_GE(::dup2(pipe_fds[1], STDOUT_FILENO), 0);
    ::close(pipe_fds[1]);
    std::string console;
    std::thread reader([&console, fd = pipe_fds[0]] {
        char buffer[65536];
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
            console.append(buffer, static_cast<size_t>(got));
        }
    });
    start_console_writers();

    std::atomic<bool> writing{true};
    std::thread other([&writing] {
        for (int i = 0; writing || i < 100; ++i) {
            std::cout << "other " << i << std::endl;
            // As requests write: held back during the run, they fit the queue.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Pieces larger than the console's queue: the run waits for room.
    const std::string row(1023, 'r');
    std::string piece;
    for (int i = 0; i < 1024; ++i) piece += row + '\n';
    {
        console_run run;
        run.open();
        for (int i = 0; i < 12; ++i) {
            EXPECT_TRUE(run.write(std::to_string(i) + " start\n" + piece));
        }
    }
    writing = false;
    other.join();
    EXPECT_TRUE(drain_console(std::chrono::seconds(30)));
    // The pipe's last writing end goes: the reader meets its end.
    ::dup2(test_output, STDOUT_FILENO);
    ::close(test_output);
    reader.join();

    std::string run_text;
    for (int i = 0; i < 12; ++i) run_text += std::to_string(i) + " start\n" + piece;
    const size_t at = console.find(run_text);
    ASSERT_NE(at, std::string::npos) << "the run's text is not whole and together";
    EXPECT_EQ(console.find("dropped"), std::string::npos);
    // Every line of the other thread, in order, whole, before or after the run.
    const std::string rest = console.substr(0, at) + console.substr(at + run_text.size());
    size_t line = 0;
    size_t pos = 0;
    while (pos < rest.size()) {
        const size_t end = rest.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(rest.substr(pos, end - pos), "other " + std::to_string(line));
        ++line;
        pos = end + 1;
    }
    EXPECT_GE(line, 100u);
}

}  // namespace
