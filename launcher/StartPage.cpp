#include "StartPage.h"

namespace tavrion::launcher {

StartPage StartPageFor(const StartupOutcome& outcome) {
  StartPage page;
  if (outcome.record) page.memo3 = outcome.record->updateMessage;
  switch (outcome.kind) {
    case StartupOutcome::Kind::UpdateOffer:
    case StartupOutcome::Kind::HandOver:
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
      page.label1 = "없음";
      page.label2 = outcome.serverVersion;
      page.label3 = kInstallInvitation;
      page.gotoUpdateCaption = "다운로드";
      break;
  }
  return page;
}

}  // namespace tavrion::launcher
