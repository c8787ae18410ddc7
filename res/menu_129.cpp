// Menu 129: the tray icon's context menu. Only the content of its one pop-up is ever shown.
#include "platform/shell.h"

namespace {

using platform::MenuTemplateItem;
using platform::MF_POPUP;
using platform::MF_SEPARATOR;
using platform::MF_STRING;

const MenuTemplateItem kAlertItems[] = {
    {MF_STRING, 32776, u"쿼르플레이어 실행"},
    {MF_STRING, 32774, u"로그인"},
    {MF_SEPARATOR, 0, u""},
    {MF_STRING, 32778, u"알림 시 소리 출력"},
    {MF_SEPARATOR, 0, u""},
    {MF_STRING, 32772, u"종료"},
};

const MenuTemplateItem kMenuItems[] = {
    {MF_POPUP, 0, u"Alert", kAlertItems, sizeof kAlertItems / sizeof kAlertItems[0]},
};

} // namespace

namespace res {

extern const platform::MenuResource kMenu129 = {129, kMenuItems, sizeof kMenuItems / sizeof kMenuItems[0]};

} // namespace res
