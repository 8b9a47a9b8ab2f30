// Permissions, the login item and asking for the microphone.

#include "AppModel.h"

namespace murmelo {

void AppModel::refreshPerms() {
  Perms now{parts_.permissions.microphone() == ports::MicPermission::granted, parts_.permissions.accessibility()};
  if (now == perms_) return;
  publish(perms_, now, fields::perms);
}

void AppModel::askMic() {
  parts_.permissions.askMicrophone([this, alive = weak(), &main = main_](bool) {
    // Always on a later turn, however the answer came.
    main.post([this, alive] {
      if (!alive.expired()) refreshPerms();
    });
  });
}

void AppModel::refreshLogin() { publish(login_, parts_.loginItem.status(), fields::login); }

void AppModel::setOpensAtLogin(bool on) {
  auto error = on ? parts_.loginItem.enable() : parts_.loginItem.disable();
  publish(loginFailed_, error, fields::loginFailed);
  if (on && parts_.loginItem.status() == ports::LoginStatus::requiresApproval) parts_.loginItem.openSettings();
  refreshLogin();
  if (onLogin) onLogin(loginFailed_ ? "didn't change: " + *loginFailed_ : loginLabel());
}

}  // namespace murmelo
