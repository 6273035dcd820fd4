#pragma once
// The UI event mask: how clicks, menu choices and the hot key reach the main
// loop. Every control carries a tag; activating it ORs the tag's bit into
// the mask; the main loop reads and clears the mask once per tick and
// dispatches the bits. The mask only says which events happened since the
// last poll: repeated presses fold into one bit and order is lost.
#include <cstdint>

#include "platform/action_sink.hpp"

namespace mivra::appkit {

// Bits of the mask.
inline constexpr std::uint32_t EvSettingsSave = 0x1;
inline constexpr std::uint32_t EvSettingsCancel = 0x2;
inline constexpr std::uint32_t EvHotkey = 0x4;
inline constexpr std::uint32_t EvBubbleCopy = 0x20;
inline constexpr std::uint32_t EvBubbleSettings = 0x80;
inline constexpr std::uint32_t EvModelPicked = 0x100;
inline constexpr std::uint32_t EvMenuSettings = 0x200;
inline constexpr std::uint32_t EvMenuExit = 0x400;
inline constexpr std::uint32_t EvProviderChanged = 0x800;
inline constexpr std::uint32_t EvTabCorrect = 0x1000;
inline constexpr std::uint32_t EvTabAnalyze = 0x4000;
inline constexpr std::uint32_t EvBubbleClose = 0x8000;
inline constexpr std::uint32_t EvLogin = 0x10000;
inline constexpr std::uint32_t EvLogout = 0x20000;
inline constexpr std::uint32_t EvOpenPortal = 0x40000;
inline constexpr std::uint32_t EvShowQR = 0x80000;
inline constexpr std::uint32_t EvMenuUserGuide = 0x100000;
inline constexpr std::uint32_t EvPaneBasic = 0x200000;
inline constexpr std::uint32_t EvPaneLLM = 0x400000;
inline constexpr std::uint32_t EvApplyRow0 = 0x800000;
inline constexpr std::uint32_t EvApplyRow1 = 0x1000000;
inline constexpr std::uint32_t EvMenuPause = 0x2000000;
inline constexpr std::uint32_t EvMenuExclude = 0x4000000;
inline constexpr std::uint32_t EvExcludedClear = 0x8000000;

// Tags carried by the controls that raise them.
inline constexpr int TagSettingsSave = 1001;
inline constexpr int TagSettingsCancel = 1002;
inline constexpr int TagBubbleCopy = 2003;
inline constexpr int TagBubbleSettings = 2005;
inline constexpr int TagApplyRow0 = 2006;
inline constexpr int TagApplyRow1 = 2007;
inline constexpr int TagModelPicked = 3001;
inline constexpr int TagProviderChanged = 3002;
inline constexpr int TagMenuSettings = 4001;
inline constexpr int TagMenuExit = 4002;
inline constexpr int TagMenuUserGuide = 4003;
inline constexpr int TagMenuPause = 4004;
inline constexpr int TagMenuExclude = 4005;
inline constexpr int TagTabCorrect = 5001;
inline constexpr int TagTabAnalyze = 5003;
inline constexpr int TagBubbleClose = 5004;
inline constexpr int TagLogin = 6001;
inline constexpr int TagLogout = 6002;
inline constexpr int TagOpenPortal = 6003;
inline constexpr int TagShowQR = 6004;
inline constexpr int TagPaneBasic = 6005;
inline constexpr int TagPaneLLM = 6006;
inline constexpr int TagExcludedClear = 6007;

// The bit a tag raises; 0 for a tag outside the table (including 0, the tag
// of a control that never got one). Tags 2001-2005, 5001-5004 and 6001-6004
// are contiguous ranges of bits, so 2001, 2002, 2004 and 5002 raise bits
// that no handler reads.
std::uint32_t BitForTag(int tag);

// The process's mask. Backends report to it as their ActionSink; the main
// loop drains it with Poll. UI thread only, so it is a plain integer.
class UiEventMask final : public platform::ActionSink {
  public:
    void controlActivated(int tag) override { bits_ |= BitForTag(tag); }
    void hotkeyPressed() override { bits_ |= EvHotkey; }

    // The bits raised since the last call; clears them.
    std::uint32_t Poll() {
        std::uint32_t out = bits_;
        bits_ = 0;
        return out;
    }
    // Whether any bit is raised, without clearing.
    bool Pending() const { return bits_ != 0; }

  private:
    std::uint32_t bits_ = 0;
};

}  // namespace mivra::appkit
