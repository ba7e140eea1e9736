// The words of a run for people: the status texts the window shows while a
// run goes, why a link was kept and the message that ends a run, in the
// language each front end speaks. The run reports facts (run/relink.h); this
// is where they become texts.
//
// Texts are GB18030 bytes.
#pragma once

#include <string>

#include "run/relink.h"
#include "session/site_run.h"

namespace pelorin {

struct JournalOpen;

// Status texts of a run.
std::string DownloadStatusText(int count, int index);  // 共发现N张图片，正在下载第 i张图片
std::string DownloadsDoneText();                       // 图片下载完成！
std::string UploadStatusText(const std::string& address);  // 上传至网盘：address
std::string UploadFailedText(const std::string& address);  // 上传失败：address

// The language of the texts a front end shows: fixed English (the reasons of
// the report, and --json), fixed Chinese (the window), or the user's
// language through the catalogue (the command line; session/messages.h).
enum class Wording { kEnglish, kChinese, kUserLanguage };

// Why link was kept, worded for the front end.
std::string KeptReasonText(const LinkOutcome& link, Wording wording);

// The final message of a finished run: "ok" when every link was relinked
// (or there was none); otherwise how many were relinked and each kept
// address with its reason, one a line (with the number of attempts when a
// request was tried again). For kNoFolder: the folder that could not be
// made; for kNotConfigured: the report's message as it is.
std::string FinalMessage(const RelinkReport& report, Wording wording = Wording::kEnglish);

// The windows' words for a whole-site run (session/site_run.h), in Chinese:
// the status while it goes (文章 N 篇，图片 d/t), and the report at its end,
// whose first line sums it up (articles rewritten, pictures moved and taken
// from the journal) and whose further lines name each kept link with the
// reason and each skipped article with why.
std::string SiteStatusText(int articles, int picturesDone, int pictures);
std::string SiteReportText(const SiteResult& result);
// Why the journal at path (UTF-8), opened as opened tells, keeps a window's
// whole-site run from starting: no place for it (path empty), held by
// another run, or not usable.
std::string JournalProblemText(const std::string& path, const JournalOpen& opened);

}  // namespace pelorin
