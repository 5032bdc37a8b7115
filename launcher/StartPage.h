// What the start page shows for each way the start-up check can end, so that
// every window binds the same texts to its own controls.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "StartupCheck.h"
#include "StartupCheckResult.h"

namespace tavrion::launcher {

inline constexpr char kUpdateInvitation[] =
    "새로운 버전이 있습니다.\r\n업데이트 버튼을 클릭하여\r\n업데이트를 진행하세요.";
inline constexpr char kInstallInvitation[] =
    "사용자의 PC에 프로그램을 설치합니다.\r\n다운로드버튼을 클릭하여\r\n설치를 진행하세요.";
inline constexpr char kNothingToInstall[] = "서버에 설치할 프로그램이 없습니다.\r\n관리자에게 문의하세요.";
inline constexpr char kCompletionMessage[] = "파일 업데이트 완료!";
inline constexpr char kApplicationTitle[] = "Tavrion";

// The texts a window writes; a label left empty here keeps what it shows.
struct StartPage {
  std::optional<std::string> label1;              // local version, or "없음"
  std::optional<std::string> label2;              // server version
  std::optional<std::string> label3;              // the invitation
  std::optional<std::string> labelServerVersion;  // the update page's server version
  std::optional<std::string> memo3;               // the release notes
  std::optional<std::string> gotoUpdateCaption;   // "업데이트" or "다운로드"
  bool gotoUpdateEnabled = true;                  // false where there is nothing to install
  bool handOver = false;                          // start the main program now; nothing waits for the user
};

StartPage StartPageFor(const StartupOutcome& outcome);

// The start page after the start-up check failed. An offer that the release
// checks refused shows the local and server versions with the refusal as the
// status text, and nothing to press; any other failure gives nothing, and
// the labels keep what they show.
std::optional<StartPage> StartPageAfterFailure(const std::exception_ptr& failure);

class ReleaseVerifier;

// The outcome the start page shows: the one worked out before the window
// existed, the failure of that check rethrown, or the check run now (with
// `releases`, an offer's signed release checked too). Leaves `check` empty.
StartupOutcome TakeStartupOutcome(StartupCheckResult& check, updatedb::UpdateDatabase& database,
                                  LauncherSystem& system, const std::filesystem::path& defaultFolder,
                                  ReleaseVerifier* releases = nullptr);

}  // namespace tavrion::launcher
