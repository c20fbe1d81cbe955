// The toolkit's own message boxes and file dialogs.
#include "platform/gui/modal.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMimeDatabase>
#include <QScreen>
#include <QSettings>
#include <QStyle>
#include <QTemporaryDir>
#include <QTreeView>
#include <QVBoxLayout>
#include <memory>

#include "platform/gui/qtwidgets.h"

namespace platform::gui {
namespace {

QWidget* ownerWidget(TWindow* owner) {
  QWidget* w = owner ? widgetOf(*owner) : nullptr;
  return w ? w->window() : nullptr;
}

QRect availableArea(const QWidget* near) {
  const QScreen* screen =
      near && near->screen() ? near->screen() : QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

// A box with one OK button. Its text is never wrapped where a line fits on the screen, and
// it can be selected; Ctrl+C with nothing selected copies the whole text.
class box_t final : public QDialog {
 public:
  box_t(QWidget* owner, const QString& text, const QString& caption, unsigned type)
      : QDialog(owner), Text(text) {
    setWindowTitle(caption);
    setModal(true);
    auto* label = new QLabel(text, this);
    label->setObjectName("boxText");
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    int widest = 0;
    for (const QString& line : text.split('\n'))
      widest = std::max(widest, label->fontMetrics().horizontalAdvance(line));
    const int room = availableArea(owner).width() - 60;
    if (widest > room) {
      label->setWordWrap(true);
      label->setFixedWidth(std::max(200, room));
    } else {
      label->setMinimumWidth(widest + 2);
    }
    Label = label;

    auto* row = new QHBoxLayout;
    QStyle::StandardPixmap icon{};
    bool hasIcon = true;
    switch (type & 0xF0) {
      case MB_ICONSTOP:
        icon = QStyle::SP_MessageBoxCritical;
        break;
      case MB_ICONEXCLAMATION:
        icon = QStyle::SP_MessageBoxWarning;
        break;
      case MB_ICONINFORMATION:
        icon = QStyle::SP_MessageBoxInformation;
        break;
      default:
        hasIcon = false;
    }
    if (hasIcon) {
      auto* pict = new QLabel(this);
      const int side = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
      pict->setPixmap(style()->standardIcon(icon, nullptr, this).pixmap(side, side));
      pict->setAlignment(Qt::AlignTop);
      row->addWidget(pict);
    }
    row->addWidget(label, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->matches(QKeySequence::Copy)) {
      const QString selected = Label->selectedText();
      QGuiApplication::clipboard()->setText(selected.isEmpty() ? Text : selected);
      return;
    }
    QDialog::keyPressEvent(event);
  }

 private:
  QString Text;
  QLabel* Label = nullptr;
};

// The file dialog keeps its history and layout in the toolkit's settings file. Nothing is
// kept between runs: those settings go to a folder of this run's own, removed at exit.
void keepSettingsForThisRunOnly() {
  static std::unique_ptr<QTemporaryDir> dir;
  if (dir) return;
  dir = std::make_unique<QTemporaryDir>();
  if (dir->isValid()) {
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir->path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir->path());
  }
}

class toolkitSeam_t final : public modalSeam_t {
 public:
  int messageBox(TWindow* owner, const std::string& text, const std::string& caption,
                 unsigned type) override {
    const std::unique_ptr<QDialog> box = makeBox(owner, text, caption, type);
    box->exec();
    return IDOK;
  }

  std::optional<std::string> fileName(TWindow* owner, fileRequest_t& request) override {
    const std::unique_ptr<QFileDialog> dialog = makeFileDialog(owner, request);
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty())
      return std::nullopt;
    // The filter box holds the filters in their order, shown without their patterns.
    if (const auto* box = dialog->findChild<QComboBox*>("fileTypeCombo");
        box && box->currentIndex() >= 0)
      request.filterIndex = box->currentIndex() + 1;
    return dialog->selectedFiles().first().toLocal8Bit().toStdString();
  }
};

toolkitSeam_t& toolkitSeam() {
  static toolkitSeam_t seam;
  return seam;
}

modalSeam_t* current = nullptr;

}  // namespace

std::unique_ptr<QDialog> makeBox(TWindow* owner, const std::string& text,
                                 const std::string& caption, unsigned type) {
  return std::make_unique<box_t>(ownerWidget(owner), QString::fromLocal8Bit(text.c_str()),
                                 QString::fromLocal8Bit(caption.c_str()), type);
}

std::unique_ptr<QFileDialog> makeFileDialog(TWindow* owner, const fileRequest_t& request) {
  keepSettingsForThisRunOnly();
  auto dialog =
      std::make_unique<QFileDialog>(ownerWidget(owner), QString::fromStdString(request.title));
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  const QStringList filters = QString::fromLocal8Bit(request.nameFilters.c_str()).split(";;");
  dialog->setNameFilters(filters);
  // Only the text before the patterns is shown, as the filter's text.
  dialog->setOption(QFileDialog::HideNameFilterDetails);
  if (request.filterIndex >= 1 && request.filterIndex <= filters.size())
    dialog->selectNameFilter(filters[request.filterIndex - 1]);
  dialog->setOption(QFileDialog::DontConfirmOverwrite);
  dialog->setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  // Any name may be typed: the caller adds the default extension and then refuses, in its
  // own words, a name that is still not an existing file.
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setViewMode(QFileDialog::Detail);
  if (!request.startFile.empty())
    dialog->selectFile(QString::fromLocal8Bit(request.startFile.c_str()));
  else
    dialog->setDirectory(QString::fromLocal8Bit(request.startDir.c_str()));
  // Large enough that the name, size, type and date columns show whole: each column is given
  // the width of what it shows at its widest, then the dialog the width of the columns.
  if (auto* view = dialog->findChild<QTreeView*>("treeView")) {
    QHeaderView* header = view->header();
    const QFontMetrics fm = view->fontMetrics();
    const QLocale locale = QLocale::system();
    int bytesWide = 0;
    for (qint64 bytes : {qint64{999} << 10, qint64{1023} << 20, qint64{1023} << 30})
      bytesWide =
          std::max(bytesWide, fm.horizontalAdvance(locale.formattedDataSize(bytes * 1001 / 1000)));
    int type = fm.horizontalAdvance("Folder");
    for (const char* mime : {"image/bmp", "inode/directory", "application/octet-stream"})
      type = std::max(type, fm.horizontalAdvance(QMimeDatabase().mimeTypeForName(mime).comment()));
    const int date = fm.horizontalAdvance(
        locale.toString(QDateTime(QDate(2026, 12, 28), QTime(23, 58, 58)), QLocale::ShortFormat));
    const int pad = 2 * view->style()->pixelMetric(QStyle::PM_HeaderMargin) + 16;
    const int widths[] = {fm.horizontalAdvance(QString(36, 'n')), bytesWide + pad, type + pad,
                          date + pad};
    int needed = 0;
    for (int c = 0; c < header->count(); ++c) {
      const int w = std::max(header->sectionSizeHint(c), c < 4 ? widths[c] : 0);
      header->resizeSection(c, w);
      needed += w;
    }
    const QRect area = availableArea(dialog->parentWidget());
    QSize size(std::max(dialog->sizeHint().width(), 760),
               std::max(dialog->sizeHint().height(), 480));
    for (int i = 0; i < 4; ++i) {
      dialog->resize(size.boundedTo(area.size()));
      dialog->layout()->activate();
      const int lacking = needed - view->viewport()->width();
      if (lacking <= 0 || size.width() >= area.width()) break;
      size.rwidth() += lacking;
    }
  }
  return dialog;
}

modalSeam_t& modal() {
  return current ? *current : toolkitSeam();
}

modalSeam_t* setModal(modalSeam_t* seam) {
  modalSeam_t* previous = current;
  current = seam;
  return previous;
}

}  // namespace platform::gui
