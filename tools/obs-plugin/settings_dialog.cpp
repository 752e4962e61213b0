/*
 * Lets the user edit the settings, try them against the service and watch the queue. Settings
 * travel from the file into the widgets, and from the widgets through FromFields into an
 * UploadSettings, which either Save writes and announces to the worker or TestConnection probes
 * without writing. The probe can block, so it runs on its own thread and posts its result to
 * ShowProbe, which joins the thread and lets the next test start. A timer redraws the queue table
 * from a snapshot of rows, with entry ids in the cells linking a selected row to retry and remove.
 */
#include "settings_dialog.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdlib>
#include <ctime>

#include "object_key.h"
#include "plugin_log.h"
#include "plugin_text.h"
#include "recording_queue.h"
#include "upload_worker.h"

namespace orvobs {
namespace {

// Must match the header labels and the cells array in RefreshQueue; the last column is the one for
// the error text.
constexpr int kQueueColumns = 4;
constexpr auto kProbeTimeout = std::chrono::seconds(10);

// Wraps getenv so that a plain function pointer can be handed to CompleteUploadSettings. The
// result is null for a variable that is not set.
const char* EnvValue(const char* name) { return std::getenv(name); }

QString Utf8(const std::string& text) { return QString::fromUtf8(text.c_str()); }

QLineEdit* Field(const char* name, bool masked = false) {
  auto* field = new QLineEdit();
  field->setObjectName(name);
  if (masked) field->setEchoMode(QLineEdit::Password);
  return field;
}

QSpinBox* Number(const char* name, int low, int high, const QString& suffix) {
  auto* box = new QSpinBox();
  box->setObjectName(name);
  box->setRange(low, high);
  box->setSuffix(suffix);
  return box;
}

QPushButton* Button(const char* name, const char* textKey) {
  auto* button = new QPushButton(Text(textKey));
  button->setObjectName(name);
  return button;
}

// Only the live and waiting phases depend on whether OBS still writes the file: kWaiting reads as
// Queue.Recording while it does and as Queue.Waiting once it has stopped. The switch has no
// default, and the empty string after it covers a value outside the enum.
QString PhaseText(const QueueRow& row) {
  bool recording = row.state == RecordingState::kRecording;
  switch (row.phase) {
    case EntryPhase::kLive:
      return Text(recording ? "Queue.Live" : "Queue.LiveFinishing");
    case EntryPhase::kWaiting:
      return Text(recording ? "Queue.Recording" : "Queue.Waiting");
    case EntryPhase::kUploading:
      return Text("Queue.Uploading");
    case EntryPhase::kRetrying:
      return Text("Queue.Retrying").arg(row.retryInS);
    case EntryPhase::kRefused:
      return Text("Queue.Refused");
    case EntryPhase::kChanged:
      return Text("Queue.Changed");
  }
  return QString();
}

// Joins what the service sent into one line: code "AccessDenied" with message "no" gives
// "AccessDenied: no", and a missing half leaves out the colon. With neither, the HTTP status
// stands in, as in "HTTP 503", so the text is not empty.
QString ServiceAnswer(const ProbeResult& r) {
  QString answer = Utf8(r.code);
  if (!r.message.empty()) answer += (answer.isEmpty() ? "" : ": ") + Utf8(r.message);
  if (answer.isEmpty()) answer = QString("HTTP %1").arg(r.status);
  return answer;
}

}  // namespace

// The widgets are created without a parent; the layouts that hang from the dialog's own layout
// adopt them, so Qt deletes them with the dialog. The signals are connected before LoadFromFile
// fills the fields.
SettingsDialog::SettingsDialog(UploadWorker* worker, QWidget* parent)
    : QDialog(parent), worker_(worker), cancelProbe_(std::make_shared<std::atomic<bool>>(false)) {
  setObjectName("orvRecordingUploadDialog");
  setWindowTitle(Text("Dialog.Title"));

  endpoint_ = Field("endpoint");
  endpoint_->setPlaceholderText("https://oss-cn-hangzhou.aliyuncs.com");
  bucket_ = Field("bucket");
  keyTemplate_ = Field("keyTemplate");
  keyPreview_ = new QLabel();
  keyPreview_->setObjectName("keyPreview");
  keyPreview_->setWordWrap(true);
  accessKeyId_ = Field("accessKeyId");
  accessKeySecret_ = Field("accessKeySecret", true);
  securityToken_ = Field("securityToken", true);
  credentialsCommand_ = Field("credentialsCommand");
  credentialsCommand_->setPlaceholderText(Text("Field.CredentialsCommand.Hint"));
  // The minimum, 0, means no limit: at that value the box shows the special text set below instead
  // of "0 KiB/s".
  limitSpeed_ = Number("limitSpeed", 0, INT32_MAX, " KiB/s");
  limitSpeed_->setSpecialValueText(Text("Field.Limit.None"));
  limitScope_ = new QComboBox();
  limitScope_->setObjectName("limitScope");
  // The order of the items matters here and for the upload mode: LoadFromFile and FromFields go by
  // index, 0 for the total and 1 for per connection, and not by the data strings. A new item in
  // front would shift the meaning of both.
  limitScope_->addItem(Text("Field.Limit.Total"), "total");
  limitScope_->addItem(Text("Field.Limit.PerConnection"), "connection");
  uploadMode_ = new QComboBox();
  uploadMode_->setObjectName("uploadMode");
  uploadMode_->addItem(Text("Field.UploadMode.AfterStop"), "afterStop");
  uploadMode_->addItem(Text("Field.UploadMode.Live"), "live");
  threads_ = Number("threads", 1, kMaxThreads, "");
  // The box counts in KiB while UploadSettings holds bytes, so the limits are divided by 1024
  // here, as the value is when it is loaded, and FromFields multiplies it back.
  partSizeKiB_ = Number("partSizeKiB", static_cast<int>(kMinPartSize / 1024),
                        static_cast<int>(kMaxPartSize / 1024), " KiB");

  auto* limitRow = new QHBoxLayout();
  limitRow->addWidget(limitSpeed_, 1);
  limitRow->addWidget(limitScope_);
  auto* form = new QFormLayout();
  form->addRow(Text("Field.Endpoint"), endpoint_);
  form->addRow(Text("Field.Bucket"), bucket_);
  form->addRow(Text("Field.KeyTemplate"), keyTemplate_);
  form->addRow("", keyPreview_);
  form->addRow(Text("Field.AccessKeyId"), accessKeyId_);
  form->addRow(Text("Field.AccessKeySecret"), accessKeySecret_);
  form->addRow(Text("Field.SecurityToken"), securityToken_);
  form->addRow(Text("Field.CredentialsCommand"), credentialsCommand_);
  form->addRow(Text("Field.UploadMode"), uploadMode_);
  form->addRow(Text("Field.Limit"), limitRow);
  form->addRow(Text("Field.Threads"), threads_);
  form->addRow(Text("Field.PartSize"), partSizeKiB_);

  test_ = Button("testConnection", "Button.TestConnection");
  testResult_ = new QLabel();
  testResult_->setObjectName("testResult");
  testResult_->setWordWrap(true);
  testResult_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QPushButton* save = Button("save", "Button.Save");
  QPushButton* close = Button("close", "Button.Close");
  saveResult_ = new QLabel();
  saveResult_->setObjectName("saveResult");
  saveResult_->setWordWrap(true);
  auto* buttons = new QHBoxLayout();
  buttons->addWidget(test_);
  buttons->addStretch(1);
  buttons->addWidget(save);
  buttons->addWidget(close);

  queue_ = new QTableWidget(0, kQueueColumns);
  queue_->setObjectName("queueTable");
  queue_->setHorizontalHeaderLabels(
      {Text("Queue.File"), Text("Queue.State"), Text("Queue.Progress"), Text("Queue.LastError")});
  queue_->horizontalHeader()->setStretchLastSection(true);
  queue_->setColumnWidth(0, 240);
  queue_->setColumnWidth(1, 150);
  queue_->verticalHeader()->setVisible(false);
  queue_->setSelectionBehavior(QAbstractItemView::SelectRows);
  queue_->setSelectionMode(QAbstractItemView::SingleSelection);
  queue_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  QPushButton* retry = Button("retry", "Button.Retry");
  QPushButton* remove = Button("remove", "Button.Remove");
  auto* queueButtons = new QHBoxLayout();
  queueButtons->addStretch(1);
  queueButtons->addWidget(retry);
  queueButtons->addWidget(remove);
  auto* queueBox = new QGroupBox(Text("Queue.Title"));
  auto* queueLayout = new QVBoxLayout(queueBox);
  queueLayout->addWidget(queue_);
  queueLayout->addLayout(queueButtons);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(testResult_);
  layout->addLayout(buttons);
  layout->addWidget(saveResult_);
  layout->addWidget(queueBox, 1);
  resize(720, 640);

  connect(keyTemplate_, &QLineEdit::textChanged, this, [this] { UpdateKeyPreview(); });
  connect(test_, &QPushButton::clicked, this, [this] { TestConnection(); });
  connect(save, &QPushButton::clicked, this, [this] { Save(); });
  // Closing only hides the window. Unsaved edits stay in the fields, the timer goes on, and a
  // running test still delivers its answer.
  connect(close, &QPushButton::clicked, this, [this] { hide(); });
  connect(retry, &QPushButton::clicked, this, [this] {
    // With no row selected the id is 0, which names no entry because the queue numbers its entries
    // from 1. The worker is woken only if Retry accepted the entry, so that it need not sit out
    // its wait.
    if (worker_->queue().Retry(SelectedEntry())) worker_->Wake();
    RefreshQueue();
  });
  connect(remove, &QPushButton::clicked, this, [this] {
    // The queue refuses to remove an entry that is uploading. The result is not looked at; the
    // refresh that follows shows whether the row is gone.
    worker_->queue().Remove(SelectedEntry());
    RefreshQueue();
  });
  refresh_ = new QTimer(this);
  connect(refresh_, &QTimer::timeout, this, [this] {
    RefreshQueue();
    UpdateKeyPreview();  // its {time} moves on
  });
  // Twice a second, in the UI thread's event loop, so the first tick cannot come before the
  // constructor has returned. The direct RefreshQueue call below fills the table until then.
  refresh_->start(500);

  LoadFromFile();
  RefreshQueue();
}

// The flag asks a running test to stop and the join waits until it has. Without the join,
// destroying a std::thread that is still joinable would end the whole process.
SettingsDialog::~SettingsDialog() {
  *cancelProbe_ = true;
  if (probe_.joinable()) probe_.join();
}

void SettingsDialog::LoadFromFile() {
  UploadSettings s;
  s.keyTemplate = kDefaultKeyTemplate;
  bool missing = false;
  std::string error;
  if (!LoadSettingsDocument(worker_->settingsPath(), &s, &missing, &error)) {
    // A failed load may have filled some of the fields already, so everything starts again from
    // the defaults. A file that does not exist yet gets its own message, without an error text.
    s = UploadSettings();
    s.keyTemplate = kDefaultKeyTemplate;
    saveResult_->setText(missing ? Text("Save.NoFileYet") : Text("Save.Unreadable").arg(Utf8(error)));
  } else {
    saveResult_->clear();
  }
  endpoint_->setText(Utf8(s.endpoint));
  bucket_->setText(Utf8(s.bucket));
  keyTemplate_->setText(Utf8(s.keyTemplate));
  accessKeyId_->setText(Utf8(s.accessKeyId));
  accessKeySecret_->setText(Utf8(s.accessKeySecret));
  securityToken_->setText(Utf8(s.securityToken));
  credentialsCommand_->setText(Utf8(s.credentialsCommand));
  // The spin boxes clamp what they are given to their range, so a value outside it shows as the
  // nearest limit, and that limit is what a later Save writes.
  limitSpeed_->setValue(static_cast<int>(s.limitSpeed));
  limitScope_->setCurrentIndex(s.limitScope == LimitScope::kTotal ? 0 : 1);
  uploadMode_->setCurrentIndex(s.mode == UploadMode::kLive ? 1 : 0);
  threads_->setValue(s.threads);
  // Whole KiB only: 5242880 bytes show as 5120, and a remainder below 1024 bytes is dropped.
  partSizeKiB_->setValue(static_cast<int>(s.partSize / 1024));
  // Has no widget, so FromFields puts it back from here; otherwise a Save would replace the file's
  // value with the default.
  credentialsTimeoutS_ = s.credentialsTimeoutS;
  // Called directly because textChanged does not fire when setText leaves the text as it was, for
  // example when an empty template is loaded into the still empty field.
  UpdateKeyPreview();
}

// Surrounding spaces are cut from the endpoint, bucket, key id and command, where pasting easily
// adds them. The key template, secret and token are taken exactly as typed. Nothing is checked
// here; the callers do that.
UploadSettings SettingsDialog::FromFields() const {
  UploadSettings s;
  s.endpoint = endpoint_->text().trimmed().toStdString();
  s.bucket = bucket_->text().trimmed().toStdString();
  s.keyTemplate = keyTemplate_->text().toStdString();
  s.accessKeyId = accessKeyId_->text().trimmed().toStdString();
  s.accessKeySecret = accessKeySecret_->text().toStdString();
  s.securityToken = securityToken_->text().toStdString();
  s.credentialsCommand = credentialsCommand_->text().trimmed().toStdString();
  s.credentialsTimeoutS = credentialsTimeoutS_;
  s.limitSpeed = limitSpeed_->value();
  s.limitScope = limitScope_->currentIndex() == 0 ? LimitScope::kTotal : LimitScope::kPerConnection;
  s.mode = uploadMode_->currentIndex() == 1 ? UploadMode::kLive : UploadMode::kAfterStop;
  s.threads = threads_->value();
  // Widened to 64 bits before the multiplication, so the byte count is not computed in int.
  s.partSize = static_cast<int64_t>(partSizeKiB_->value()) * 1024;
  return s;
}

// Runs the template through ExpandObjectKey with a made-up file name and the current time.
// Keystrokes and the timer both call it, so an invalid template shows its error while it is being
// typed.
void SettingsDialog::UpdateKeyPreview() {
  // A name as OBS gives a recording stopping now.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[64];
  std::strftime(name, sizeof(name), "%Y-%m-%d %H-%M-%S.mkv", &local);
  std::string key, error;
  if (ExpandObjectKey(keyTemplate_->text().toStdString(), name, now, &key, &error)) {
    keyPreview_->setText(Text("Field.KeyPreview").arg(Utf8(key)));
  } else {
    keyPreview_->setText(Text("Field.KeyPreview.Invalid").arg(Utf8(error)));
  }
}

// Checks, writes, then tells the worker, in that order: a failure in either of the first two steps
// returns early, so SettingsChanged is called only once the new file is in place.
void SettingsDialog::Save() {
  UploadSettings s = FromFields();
  // The text that is written must read back as valid settings.
  UploadSettings check;
  std::string error;
  if (!ParseSettingsDocument(FormatSettingsDocument(s), &check, &error)) {
    saveResult_->setText(Text("Save.Invalid").arg(Utf8(error)));
    return;
  }
  if (!SaveSettingsDocument(worker_->settingsPath(), s, &error)) {
    saveResult_->setText(Text("Save.Failed").arg(Utf8(error)));
    PLUGIN_LOG(LOG_WARNING, "settings not saved: %s", error.c_str());
    return;
  }
  // Completion works on a copy and after the write, so what it fills in from the environment does
  // not end up in the settings file. Incomplete settings are still saved; the message then says
  // what is missing.
  UploadSettings complete = s;
  std::string incomplete;
  bool ready = CompleteUploadSettings(&EnvValue, &complete, &incomplete);
  saveResult_->setText(ready ? Text("Save.Done") : Text("Save.DoneIncomplete").arg(Utf8(incomplete)));
  PLUGIN_LOG(LOG_INFO, "settings saved from the dialog to %s", worker_->settingsPath().c_str());
  worker_->SettingsChanged();
}

void SettingsDialog::TestConnection() {
  // The thread object stays joinable after its function has ended, until ShowProbe joins it, so
  // this also holds while an answer waits in the event loop.
  if (probe_.joinable()) return;  // one at a time; the button is off meanwhile
  UploadSettings s = FromFields();
  std::string error;
  // Tests what the fields hold now, saved or not. A failure here returns before the button is
  // switched off, so the user can correct the fields and try again.
  if (!CompleteUploadSettings(&EnvValue, &s, &error)) {
    testResult_->setText(Text("Test.Incomplete").arg(Utf8(error)));
    return;
  }
  test_->setEnabled(false);
  testResult_->setText(Text("Test.Running"));
  std::shared_ptr<std::atomic<bool>> cancel = cancelProbe_;
  // The settings are captured by value, so the thread reads no widget. It uses the dialog pointer
  // only to post the result; the cancel flag is shared and outlives whichever side ends first.
  probe_ = std::thread([this, s, cancel] {
    auto cancelled = [cancel] { return cancel->load(); };
    Credentials credentials{s.accessKeyId, s.accessKeySecret, s.securityToken, 0};
    std::string credentialsError;
    bool credentialsOk = true;
    // A configured command gets to fill the credentials that were set from the fields. It runs
    // only if its line could be split into arguments, and a failure of either step leaves its
    // reason in credentialsError.
    if (!s.credentialsCommand.empty()) {
      std::vector<std::string> argv;
      credentialsOk = SplitCommandLine(s.credentialsCommand, &argv, &credentialsError) &&
                      RunCredentialsCommand(argv, std::chrono::seconds(s.credentialsTimeoutS), cancelled,
                                            &credentials, &credentialsError);
    }
    ProbeResult result;
    // Skipped when the command failed; result then keeps its initial values, and ShowProbe reports
    // the command's error without reading them.
    if (credentialsOk) result = ProbeConnection(s.endpoint, s.bucket, credentials, kProbeTimeout, cancelled);
    // The destructor joins this thread before the dialog goes, and Qt drops
    // a call posted to an object that is gone.
    QMetaObject::invokeMethod(
        this,
        [this, credentialsOk, credentialsError, result] {
          // Runs on the UI thread, because the queued call is carried out by the event loop of the
          // thread the dialog belongs to. Widgets may not be touched from the probe thread.
          ShowProbe(credentialsOk, credentialsError, result);
        },
        Qt::QueuedConnection);
  });
}

void SettingsDialog::ShowProbe(bool credentialsOk, const std::string& credentialsError,
                               const ProbeResult& r) {
  // Posting this call was the thread's last act, so the join hardly waits. It also makes probe_
  // unjoinable again, without which TestConnection would refuse any further test.
  if (probe_.joinable()) probe_.join();
  test_->setEnabled(true);
  QString text;
  if (!credentialsOk) {
    text = Text("Test.CommandFailed").arg(Utf8(credentialsError));
  } else {
    switch (r.verdict) {
      case ProbeVerdict::kConnected:
        text = Text("Test.Connected").arg(bucket_->text().trimmed());
        break;
      case ProbeVerdict::kUnreachable:
        text = Text("Test.Unreachable").arg(Utf8(r.message));
        break;
      case ProbeVerdict::kBadEndpoint:
        text = Text("Test.BadEndpoint");
        break;
      case ProbeVerdict::kUnknownKey:
        text = Text("Test.UnknownKey").arg(ServiceAnswer(r));
        break;
      case ProbeVerdict::kWrongSecret:
        text = Text("Test.WrongSecret").arg(ServiceAnswer(r));
        break;
      case ProbeVerdict::kBadToken:
        text = Text("Test.BadToken").arg(ServiceAnswer(r));
        break;
      case ProbeVerdict::kNoSuchBucket:
        text = Text("Test.NoSuchBucket").arg(ServiceAnswer(r));
        break;
      case ProbeVerdict::kAccessDenied:
        text = Text("Test.AccessDenied").arg(ServiceAnswer(r));
        break;
      case ProbeVerdict::kOtherAnswer:
        text = Text("Test.OtherAnswer").arg(r.status).arg(ServiceAnswer(r));
        break;
    }
  }
  testResult_->setText(text);
  PLUGIN_LOG(LOG_INFO, "connection test: %s", text.toUtf8().constData());
}

// Draws the table anew from a copy of the rows, so the queue's mutex is not held while Qt works.
// The selected id is read first, since the old items that carry it are replaced below.
void SettingsDialog::RefreshQueue() {
  uint64_t selected = SelectedEntry();
  std::vector<QueueRow> rows = worker_->queue().Rows();
  queue_->setRowCount(static_cast<int>(rows.size()));
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    const QueueRow& row = rows[static_cast<size_t>(i)];
    QString progress;
    // A total that is not known yet leaves the cell blank and avoids a division by zero. The
    // division rounds down: 3 of 8 bytes gives 300 / 8, shown as "37%".
    if (row.total > 0) progress = QString("%1%").arg(row.transferred * 100 / row.total);
    // The name tells recordings apart; the folder is in the tool tip.
    QString name = Utf8(row.file.substr(row.file.find_last_of('/') + 1));
    QString cells[kQueueColumns] = {name, PhaseText(row), progress, Utf8(row.lastError)};
    for (int c = 0; c < kQueueColumns; ++c) {
      auto* item = new QTableWidgetItem(cells[c]);
      // The id is stored in each cell of the row, so SelectedEntry can read it from whichever
      // selected item comes first.
      item->setData(Qt::UserRole, QVariant::fromValue<qulonglong>(row.id));
      if (c == 0) item->setToolTip(Utf8(row.file));
      if (c == kQueueColumns - 1 && !row.lastError.empty()) item->setToolTip(cells[c]);
      // The table takes ownership of the item and deletes the one it replaces.
      queue_->setItem(i, c, item);
    }
    // Row numbers shift as entries leave the queue, so an entry that is still there is selected
    // again by its id.
    if (row.id == selected) queue_->selectRow(i);
  }
}

// Returns 0 when nothing is selected, a value the callers can pass on or compare without a check
// of their own.
uint64_t SettingsDialog::SelectedEntry() const {
  QList<QTableWidgetItem*> items = queue_->selectedItems();
  if (items.isEmpty()) return 0;
  return items.front()->data(Qt::UserRole).toULongLong();
}

}  // namespace orvobs
