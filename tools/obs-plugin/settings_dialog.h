// The plugin's window under OBS's Tools menu: the settings, "Test
// connection", and the queue with retry and remove. Qt Widgets only, written
// to build with Qt 5 (Debian's OBS) and Qt 6 (OBS on Windows and macOS).
#pragma once

#include <QDialog>
#include <atomic>
#include <memory>
#include <thread>

#include "connection_probe.h"
#include "upload_settings.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTimer;

namespace orvobs {

class UploadWorker;

// Thread rule: OBS's UI thread only; the connection test runs on a thread of
// its own and hands its answer back through the event loop.
class SettingsDialog : public QDialog {
 public:
  // worker must outlive the dialog.
  SettingsDialog(UploadWorker* worker, QWidget* parent);
  ~SettingsDialog() override;  // stops and joins a running test

  // Fills the fields from the settings file.
  void LoadFromFile();

 private:
  UploadSettings FromFields() const;
  void UpdateKeyPreview();
  void Save();
  void TestConnection();
  void ShowProbe(bool credentialsOk, const std::string& credentialsError, const ProbeResult& result);
  void RefreshQueue();
  uint64_t SelectedEntry() const;

  UploadWorker* const worker_;
  QLineEdit* endpoint_;
  QLineEdit* bucket_;
  QLineEdit* keyTemplate_;
  QLabel* keyPreview_;
  QLineEdit* accessKeyId_;
  QLineEdit* accessKeySecret_;
  QLineEdit* securityToken_;
  QLineEdit* credentialsCommand_;
  QSpinBox* limitSpeed_;
  QComboBox* limitScope_;
  QComboBox* uploadMode_;
  QSpinBox* threads_;
  QSpinBox* partSizeKiB_;
  QPushButton* test_;
  QLabel* testResult_;
  QLabel* saveResult_;
  QTableWidget* queue_;
  QTimer* refresh_;
  int credentialsTimeoutS_ = 10;  // kept from the file; no field of its own

  std::thread probe_;
  std::shared_ptr<std::atomic<bool>> cancelProbe_;
};

}  // namespace orvobs
