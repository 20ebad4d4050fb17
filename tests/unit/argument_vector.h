// A writable, null-terminated argument vector that owns its strings, as
// main() receives it; the code under test may reorder and rewrite it.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zorv_test {

class argument_vector {
public:
    explicit argument_vector(const std::vector<std::string>& words) {
        for (const std::string& w : words) {
            auto copy = std::make_unique<char[]>(w.size() + 1);
            std::memcpy(copy.get(), w.c_str(), w.size() + 1);
            pointers_.push_back(copy.get());
            storage_.push_back(std::move(copy));
        }
        pointers_.push_back(nullptr);
    }
    argument_vector(const argument_vector&) = delete;
    argument_vector& operator=(const argument_vector&) = delete;

    int argc() const { return static_cast<int>(pointers_.size()) - 1; }
    char** argv() { return pointers_.data(); }

    // The vector as it stands now.
    std::vector<std::string> words() const {
        std::vector<std::string> out;
        for (int i = 0; i < argc(); ++i)
            out.emplace_back(pointers_[static_cast<std::size_t>(i)]);
        return out;
    }

private:
    std::vector<std::unique_ptr<char[]>> storage_;
    std::vector<char*> pointers_;
};

}  // namespace zorv_test
