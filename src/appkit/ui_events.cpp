#include "appkit/ui_events.hpp"

namespace mivra::appkit {

std::uint32_t BitForTag(int tag) {
    if (tag >= 2001 && tag <= 2005) return 1u << (tag - 1998);
    if (tag >= 5001 && tag <= 5004) return 1u << (tag - 4989);
    if (tag >= 6001 && tag <= 6004) return 1u << (tag - 5985);
    switch (tag) {
        case TagSettingsSave:
            return EvSettingsSave;
        case TagSettingsCancel:
            return EvSettingsCancel;
        case TagModelPicked:
            return EvModelPicked;
        case TagProviderChanged:
            return EvProviderChanged;
        case TagMenuSettings:
            return EvMenuSettings;
        case TagMenuExit:
            return EvMenuExit;
        case TagMenuUserGuide:
            return EvMenuUserGuide;
        case TagPaneBasic:
            return EvPaneBasic;
        case TagPaneLLM:
            return EvPaneLLM;
        case TagApplyRow0:
            return EvApplyRow0;
        case TagApplyRow1:
            return EvApplyRow1;
        case TagMenuPause:
            return EvMenuPause;
        case TagMenuExclude:
            return EvMenuExclude;
        case TagExcludedClear:
            return EvExcludedClear;
        default:
            return 0;
    }
}

}  // namespace mivra::appkit
