#pragma once

#include <span>

namespace Tarnfetch {

// One row of the text table: the English key as the code writes it, and the
// text shown in its place (UTF-8).
struct TextPair {
    const char* English;
    const char* Text;
};

// The constant rows behind L; L builds its lookup map from them once.
class TextTable {
public:
    // Every key with its Vietnamese text, in the order the keys were first written.
    static std::span<const TextPair> Vietnamese();
    // Messages of this build that the listed keys do not cover (Linux file
    // systems, the private temporary folder), with their Vietnamese texts.
    static std::span<const TextPair> Additional();
    // The keys that name Windows services, with the English shown on Linux.
    static std::span<const TextPair> LinuxEnglish();
};

} // namespace Tarnfetch
