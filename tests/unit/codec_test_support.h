// Helpers of the engine's unit tests: in-memory streams, a most-significant-
// first bit builder, and capture of what the code prints on standard output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "codec/context.h"
#include "archive/engine_report.h"
#include "base/crc16.h"
#include "cli/diagnostics.h"
#include "codec/progress.h"
#include "cli/settings.h"

namespace zorv_test {

// A temporary stream holding `bytes`, positioned at its start.
inline std::FILE* stream_of(const std::string& bytes) {
    std::FILE* f = std::tmpfile();
    if (f == nullptr)
        std::abort();
    if (!bytes.empty())
        std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    return f;
}

// Everything in the stream from its start; leaves it at its end.
inline std::string contents_of(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        out.append(buffer, n);
    return out;
}

// Appends bits most significant first; bytes() pads the last byte with zeros.
class bit_builder {
public:
    bit_builder& bits(int n, std::uint32_t value) {
        for (int i = n - 1; i >= 0; --i) {
            current_ = static_cast<std::uint8_t>((current_ << 1) | ((value >> i) & 1));
            if (++filled_ == 8) {
                out_.push_back(static_cast<char>(current_));
                current_ = 0;
                filled_ = 0;
            }
        }
        return *this;
    }
    std::string bytes() const {
        std::string out = out_;
        if (filled_ > 0)
            out.push_back(static_cast<char>(current_ << (8 - filled_)));
        return out;
    }
    std::size_t bit_count() const { return out_.size() * 8 + static_cast<std::size_t>(filled_); }

private:
    std::string out_;
    std::uint8_t current_ = 0;
    int filled_ = 0;
};

// Redirects standard output (the descriptor) into a temporary file until
// finish(), which returns what was written.
class stdout_capture {
public:
    stdout_capture() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), STDOUT_FILENO);
    }
    ~stdout_capture() { finish(); }
    std::string finish() {
        if (file_ == nullptr)
            return text_;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        text_ = contents_of(file_);
        std::fclose(file_);
        file_ = nullptr;
        return text_;
    }

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
    std::string text_;
};

// Redirects standard output to a pseudo-terminal in raw mode (so that line
// feeds arrive unchanged) until finish(), which returns what arrived.
class terminal_capture {
public:
    terminal_capture() {
        std::fflush(stdout);
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            std::abort();
        int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        if (slave < 0)
            std::abort();
        termios mode;
        ::tcgetattr(slave, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(slave, TCSANOW, &mode);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(slave, STDOUT_FILENO);
        ::close(slave);
    }
    ~terminal_capture() { finish(); }
    std::string finish() {
        if (master_ < 0)
            return text_;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        pollfd p = {master_, POLLIN, 0};
        char buffer[4096];
        while (::poll(&p, 1, 200) > 0 && (p.revents & POLLIN)) {
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text_.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(master_);
        master_ = -1;
        return text_;
    }

private:
    int master_ = -1;
    int saved_ = -1;
    std::string text_;
};

// Reports the context's failure as the commands do, which ends the run but
// for a method without a decoder: the tests that drive the engine directly
// see the messages and exit statuses of a run.
inline void report_if_failed(const zorv::engine_context& context) {
    if (context.failed())
        zorv::report_engine_failure(zorv::program_reports(), context.failure);
}

// Calls operation(context, arguments...) as the engine's callers do: a
// failure of the context is reported at once.
template <class Operation, class Context, class... Arguments>
auto checked(Operation operation, Context& context, Arguments... arguments) {
    if constexpr (std::is_void_v<std::invoke_result_t<Operation, Context&, Arguments...>>) {
        operation(context, arguments...);
        report_if_failed(context);
    } else {
        auto result = operation(context, arguments...);
        report_if_failed(context);
        return result;
    }
}

// What the engine's tests code with: the options and the quiet setting
// that every context made for a test takes (configured), as the commands
// give theirs from the run settings. Reset for every test.
struct test_coding {
    zorv::coding_options options;
    bool quiet = false;
};
inline test_coding& test_coding_settings() {
    static test_coding settings;
    return settings;
}
template <class Context>
Context& configured(Context& context) {
    zorv::common(context).options = test_coding_settings().options;
    zorv::common(context).progress.quiet = test_coding_settings().quiet;
    if (zorv::common(context).progress.out == nullptr)
        zorv::common(context).progress.out = stdout;
    return context;
}

// Base of the engine's tests: fresh settings, the CRC table, and a fresh
// decoder and encoder context (with an unknown terminal state) for every
// test, which code with the options and quiet setting the test chose.
class engine_test : public ::testing::Test {
protected:
    void SetUp() override {
        zorv::reset_settings();
        test_coding_settings() = {};
        ASSERT_NE(decoder_, nullptr);
        ASSERT_NE(encoder_, nullptr);
    }
    void TearDown() override {
        zorv::reset_settings();
        test_coding_settings() = {};
    }

    zorv::decoder_context& decoder() { return configured(*decoder_); }
    zorv::encoder_context& encoder() { return configured(*encoder_); }

    zorv::coding_options& options = test_coding_settings().options;
    bool& quiet = test_coding_settings().quiet;

private:
    // Made with the fixture, so that fixtures below may hold references
    // into them.
    zorv::decoder_context_ptr decoder_ = zorv::create_decoder_context();
    zorv::encoder_context_ptr encoder_ = zorv::create_encoder_context();
};

// The same with the progress lines off, for tests of what is decoded or
// stored rather than of what is printed.
class quiet_engine_test : public engine_test {
protected:
    void SetUp() override {
        engine_test::SetUp();
        quiet = true;
    }
};

inline std::uint16_t crc_of(const std::string& bytes) {
    return zorv::crc16_update(0, bytes.data(), bytes.size());
}

}  // namespace zorv_test
