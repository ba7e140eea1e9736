/*
 * Turns the result of CheckAccount into Chinese text and shows it in a modal dialog.
 * SettingChinese maps the English setting labels to Chinese names, and MissingChinese builds the
 * message for settings that are not configured, listing their environment variables and
 * configuration keys. AccountCheckChinese writes one line for each step passed, marked ✓, – or !,
 * then one closing sentence chosen by the problem. ShowAccountCheckDialog runs the check first and
 * then builds the dialog around that text.
 */
#include "gui/account_check_dialog.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "gui/dialog_keys.h"

namespace pelorin::gui {
namespace {

// The Chinese name of a setting, by the name MissingForRelink gives it.
std::string SettingChinese(const std::string& label) {
  // A label not in the table is returned unchanged, so a setting added elsewhere still shows, in
  // English.
  static const std::pair<const char*, const char*> kNames[] = {
      {"access key", "访问密钥"}, {"secret key", "私密密钥"},       {"bucket", "存储空间"},
      {"domain", "域名"},         {"upload host", "上传主机"},      {"manage host", "管理主机"},
      {"list host", "列举主机"},  {"picture folder", "图片文件夹"}, {"endpoint", "端点"},
      {"public URL", "公开地址"},
  };
  for (const auto& [english, chinese] : kNames) {
    if (label == english) return chinese;
  }
  return label;
}

// The Chinese name of the setting that names where, and its value.
std::string HostChinese(const Config& config, AccountHost where) {
  return SettingChinese(AccountPlaceOf(config, where).label);
}

std::string PlaceChinese(const Config& config, AccountHost where) {
  // The setting's Chinese name followed by its configured value, for example the domain setting's
  // name and then the domain itself.
  return HostChinese(config, where) + " " + AccountPlaceOf(config, where).value;
}

std::string MissingChinese(const std::vector<std::string>& missing) {
  std::string names;
  std::string envs;
  std::string keys;
  // Three parallel lists are built, joined by "、". Environment variable and key names are added
  // only for labels that NamesOfSetting knows.
  for (const std::string& label : missing) {
    const std::string sep = names.empty() ? "" : "、";
    names += sep + SettingChinese(label);
    if (const SettingNames* n = NamesOfSetting(label)) {
      envs += sep + n->env;
      keys += sep + n->key;
    }
  }
  return "未配置：" + names + "。\n请在环境变量（" + envs +
         "）或 $XDG_CONFIG_HOME/pelorin/config 的“key = value”行（" + keys +
         "）中设置，然后重新打开窗口。";
}

}  // namespace

std::string AccountCheckChinese(const AccountCheck& check, const Config& config) {
  std::string text;
  // Passed steps are written in the order the check recorded them, before the closing sentence
  // about the problem.
  for (const AccountStep step : check.passed) {
    switch (step) {
      case AccountStep::kListed:
        text += "✓ " + PlaceChinese(config, AccountHost::kList) + "：账号的密钥和存储空间“" +
                config.bucket + "”均有效\n";
        break;
      case AccountStep::kBlockTaken:
        text +=
            "✓ " + PlaceChinese(config, AccountHost::kUpload) + "：可以上传（没有存入任何内容）\n";
        break;
      case AccountStep::kDomainServes:
        text += "✓ " + PlaceChinese(config, AccountHost::kDomain) + "：可以访问存储空间中的文件\n";
        break;
      case AccountStep::kDomainUnchecked:
        text +=
            "– " + PlaceChinese(config, AccountHost::kDomain) + "：未检查，存储空间中还没有文件\n";
        break;
      case AccountStep::kOverwriteRefused:
        text += "✓ " + PlaceChinese(config, AccountHost::kUpload) + "：不会覆盖已被占用的键\n";
        break;
      case AccountStep::kOverwriteTaken:
        // The warning depends on conditional_writes. With "yes" the user is told uploads may
        // overwrite files and to switch the setting; otherwise the text explains that each upload
        // first asks whether the key is taken.
        text += "! " + PlaceChinese(config, AccountHost::kUpload) +
                (config.conditionalWrites == "yes"
                     ? "：即使要求不覆盖（If-None-Match），仍会覆盖已被占用的键，而 "
                       "conditional_writes = yes 信任它：上传可能覆盖文件；请设置 "
                       "conditional_writes = auto 或 no\n"
                     : "：即使要求不覆盖（If-None-Match），仍会覆盖已被占用的键，因此每次上传前"
                       "先询问键是否已被占用，被占用时改用新名称（每张图片多一次请求）\n");
        break;
      case AccountStep::kCheckObjectLeft:
        text += "! 检查写入的文件 " + check.leftKey + " 无法删除；请自行删除\n";
        break;
    }
  }
  // The name of the setting for the place where the check stopped, used by several of the closing
  // messages.
  const std::string host = HostChinese(config, check.where);
  switch (check.problem) {
    case AccountProblem::kNone:
      return text + "可以上传。";
    case AccountProblem::kMissingSettings:
      return text + MissingChinese(check.missing);
    case AccountProblem::kNoAnswer:
      return text + "✗ " + host + " " + check.host + " 没有应答；请检查" + host + "设置和网络。";
    case AccountProblem::kKeysRefused:
      return text + "✗ 存储服务拒绝了私密密钥或访问密钥（" + host + "应答：" + check.serviceWords +
             "）；请检查账号的两个密钥。";
    case AccountProblem::kUnknownBucket:
      return text + "✗ 存储服务不认识存储空间“" + config.bucket + "”，或它属于另一个账号。";
    case AccountProblem::kDomainNotServing:
      return text + "✗ 域名 " + check.host + " 不提供存储空间“" + config.bucket + "”的文件：" +
             check.key + " 返回状态 " + std::to_string(check.status) + "；请检查域名设置。";
    case AccountProblem::kNotTheService:
      return text + "✗ " + host + " " + check.host + " 有应答，但不是存储服务的应答；请检查" +
             host + "设置。";
    case AccountProblem::kOther:
      return text + "✗ " + host + " " + check.host + " 拒绝了请求（状态 " +
             std::to_string(check.status) + "：" + check.serviceWords + "）。";
  }
  // Reached only for a problem value outside the listed cases; the passed steps are still shown.
  return text;
}

void ShowAccountCheckDialog(wxWindow* parent, const Config& config) {
  AccountCheck check;
  {
    wxBusyCursor busy;
    // The check runs here, on the calling thread, before the dialog exists. The busy cursor lasts
    // only for this inner scope.
    check = CheckAccount(config);
  }
  const wxString findings = wxString::FromUTF8(AccountCheckChinese(check, config));
  const wxString summary = wxString::FromUTF8(
      check.problem == AccountProblem::kNone ? "账号设置无误。" : "账号设置有误：");

  // The dialog lives on the stack. The controls made with it as parent, and the sizer handed over
  // by SetSizerAndFit, belong to it and go with it.
  wxDialog dialog(parent, wxID_ANY, wxString::FromUTF8("Pelorin：账号检查"), wxDefaultPosition,
                  wxDefaultSize, wxDEFAULT_DIALOG_STYLE);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(&dialog, wxID_ANY, summary), 0, wxALL, 8);
  // Read-only, but its text can be selected and copied.
  auto* text = new wxTextCtrl(&dialog, wxID_ANY, findings, wxDefaultPosition, wxSize(460, 160),
                              wxTE_MULTILINE | wxTE_READONLY | wxTE_WORDWRAP, wxDefaultValidator,
                              wxString::FromUTF8("检查结果"));
  sizer->Add(text, 1, wxEXPAND | wxLEFT | wxRIGHT, 8);
  auto* ok = new wxButton(&dialog, wxID_OK, wxString::FromUTF8("确定"));
  sizer->Add(ok, 0, wxALIGN_RIGHT | wxALL, 8);
  dialog.SetSizerAndFit(sizer);
  CloseWithEnterAndEscape(dialog, *ok);
  // Focus goes to the text rather than the button, so the findings can be selected and copied at
  // once.
  text->SetFocus();
  dialog.ShowModal();
}

}  // namespace pelorin::gui
