/*
 * Turns the start-up check's result into the texts a start page shows. StartPageFor maps each
 * outcome kind to labels, caption and flags. StartPageAfterFailure reuses that mapping for an
 * offer the release checks refused. TakeStartupOutcome supplies the outcome from an earlier check,
 * or by running the check now.
 */
#include "StartPage.h"

#include <utility>

#include "ErrorText.h"
#include "ReleaseVerifier.h"

namespace tavrion::launcher {

StartPage StartPageFor(const StartupOutcome& outcome) {
  StartPage page;
  // The notes are copied for every kind whenever a record came back; only the refused-offer page
  // clears them.
  if (outcome.record) page.memo3 = outcome.record->updateMessage;
  switch (outcome.kind) {
    case StartupOutcome::Kind::UpdateOffer:
    case StartupOutcome::Kind::HandOver:
      // An update and a hand-over both show the local and server versions; only the update gets an
      // invitation and a caption, and a hand-over skips the user.
      page.label1 = outcome.localVersion;
      page.label2 = outcome.serverVersion;
      page.labelServerVersion = outcome.serverVersion;
      if (outcome.kind == StartupOutcome::Kind::HandOver) {
        page.handOver = true;
      } else {
        page.label3 = kUpdateInvitation;
        page.gotoUpdateCaption = "업데이트";
      }
      break;
    case StartupOutcome::Kind::InstallOffer:
    case StartupOutcome::Kind::NothingToInstall:
      page.label1 = "없음";
      page.label2 = outcome.serverVersion;
      page.labelServerVersion = outcome.serverVersion;  // never the layout's placeholder
      page.gotoUpdateCaption = "다운로드";
      if (outcome.kind == StartupOutcome::Kind::NothingToInstall) {
        page.label3 = kNothingToInstall;
        // With no files on the server, the download button is disabled.
        page.gotoUpdateEnabled = false;
      } else {
        page.label3 = kInstallInvitation;
      }
      break;
  }
  return page;
}

std::optional<StartPage> StartPageAfterFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ReleaseRefused& refused) {
    // The refused offer's versions come from the normal mapping; then the refusal replaces its
    // invitation.
    StartPage page = StartPageFor(refused.Offer());
    page.memo3.reset();  // the refused version's notes are not the publisher's word
    page.label3 = WithClosingPeriod(refused.what());
    page.gotoUpdateEnabled = false;
    // Neither the button nor a hand-over may act on an offer that was refused.
    page.handOver = false;
    return page;
  } catch (...) {
    return std::nullopt;
  }
}

StartupOutcome TakeStartupOutcome(StartupCheckResult& check, updatedb::UpdateDatabase& database,
                                  LauncherSystem& system, const std::filesystem::path& defaultFolder,
                                  ReleaseVerifier* releases) {
  // The exchange empties `check` before anything can throw, so a stored failure is rethrown only
  // once.
  StartupCheckResult taken = std::exchange(check, std::monostate{});
  if (auto* outcome = std::get_if<StartupOutcome>(&taken)) return std::move(*outcome);
  if (auto* failure = std::get_if<std::exception_ptr>(&taken)) std::rethrow_exception(*failure);
  StartupOutcome outcome = RunStartupCheck(database, system, defaultFolder);
  if (releases) releases->CheckOffer(database, outcome);
  return outcome;
}

}  // namespace tavrion::launcher
