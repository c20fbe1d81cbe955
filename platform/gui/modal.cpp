// The toolkit's own message boxes and file dialogs.
#include "platform/gui/modal.h"

#include <QFileDialog>
#include <QMessageBox>

#include "platform/gui/qtwidgets.h"

namespace platform::gui {
namespace {

QWidget* ownerWidget(TWindow* owner) {
  QWidget* w = owner ? widgetOf(*owner) : nullptr;
  return w ? w->window() : nullptr;
}

class toolkitSeam_t final : public modalSeam_t {
 public:
  int messageBox(TWindow* owner, const std::string& text, const std::string& caption,
                 unsigned type) override {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (type & 0xF0) {
      case MB_ICONSTOP:
        icon = QMessageBox::Critical;
        break;
      case MB_ICONEXCLAMATION:
        icon = QMessageBox::Warning;
        break;
      case MB_ICONINFORMATION:
        icon = QMessageBox::Information;
        break;
      default:
        break;
    }
    QMessageBox box(icon, QString::fromLocal8Bit(caption.c_str()),
                    QString::fromLocal8Bit(text.c_str()), QMessageBox::Ok, ownerWidget(owner));
    box.exec();
    return IDOK;
  }

  std::optional<std::string> fileName(TWindow* owner, const fileRequest_t& request) override {
    QFileDialog dialog(ownerWidget(owner), QString::fromStdString(request.title));
    dialog.setNameFilters(QString::fromLocal8Bit(request.nameFilters.c_str()).split(";;"));
    // Only the text before the patterns is shown, as the filter's text.
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(request.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    if (!request.startFile.empty())
      dialog.selectFile(QString::fromLocal8Bit(request.startFile.c_str()));
    else
      dialog.setDirectory(QString::fromLocal8Bit(request.startDir.c_str()));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().first().toLocal8Bit().toStdString();
  }
};

toolkitSeam_t& toolkitSeam() {
  static toolkitSeam_t seam;
  return seam;
}

modalSeam_t* current = nullptr;

}  // namespace

modalSeam_t& modal() {
  return current ? *current : toolkitSeam();
}

modalSeam_t* setModal(modalSeam_t* seam) {
  modalSeam_t* previous = current;
  current = seam;
  return previous;
}

}  // namespace platform::gui
