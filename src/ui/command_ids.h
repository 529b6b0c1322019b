// The command ids of the window's menus, as its resources number them.
#pragma once

namespace kestrun::ui::command {

// File
inline constexpr int kFileOpen = 57601;
inline constexpr int kRecentFile1 = 57616;  // to 57619, places 0 to 3
inline constexpr int kRecentFile4 = 57619;
inline constexpr int kFileSaveAs = 57603;
inline constexpr int kFileExit = 32786;
// Action
inline constexpr int kActionEdit = 32788;
inline constexpr int kActionNew = 32787;
inline constexpr int kActionDelete = 32789;
// Notification
inline constexpr int kNotifyIncoming = 32798;
inline constexpr int kNotifyOutgoing = 32799;
inline constexpr int kNotifyReflection = 32800;
inline constexpr int kConnectionLog = 32818;
// Help
inline constexpr int kHelpTopics = 32814;
inline constexpr int kOnlineHelp = 32817;
inline constexpr int kCheckForUpdates = 32815;
inline constexpr int kAbout = 32816;
// The application's Help command (F1): the help at its default topic.
inline constexpr int kHelp = 57670;
// The list's context menu
inline constexpr int kContextNew = 32779;
inline constexpr int kContextDelete = 32780;
inline constexpr int kContextEdit = 32782;
// The tray icon's menu
inline constexpr int kTrayOpen = 32810;
inline constexpr int kTrayExit = 32809;
inline constexpr int kTrayAbout = 32813;

}  // namespace kestrun::ui::command

namespace kestrun::ui::control {

inline constexpr int kRuleList = 1000;
inline constexpr int kTrayCheckBox = 1004;
inline constexpr int kHelpButton = 1007;
inline constexpr int kApplyButton = 1011;
inline constexpr int kFileButton = 1012;
inline constexpr int kActionButton = 1013;
inline constexpr int kNotificationButton = 1014;

}  // namespace kestrun::ui::control
