// The USB-key driver's save dialog. The client, which runs as root, starts this program
// as the desktop user on their display (client/login/driver_file_choice.h): the folders
// the dialog lists, and what its menu deletes, renames or makes, are the user's own
// business. Its one argument is the file it suggests; the chosen path goes to
// descriptor 3 and the program ends with 0, or with 1 when the user cancelled.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QFileDialog>

#include <cerrno>

namespace {

constexpr int kAnswerDescriptor = 3;
constexpr int kCancelled = 1;
constexpr int kNotAnswered = 2;

bool WriteAll(int fd, const QByteArray& bytes) {
  for (qsizetype done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // What the dialog itself starts (the desktop's helpers) must not hold the answer's
  // descriptor: the client reads the answer until every holder has closed it.
  ::fcntl(kAnswerDescriptor, F_SETFD, FD_CLOEXEC);
  QApplication app(argc, argv);
  const QString suggested = argc > 1 ? QFile::decodeName(argv[1]) : QString();
  // The client asks itself whether an existing file is replaced: the dialog does not
  // ask too.
  const QString path = QFileDialog::getSaveFileName(nullptr, QString(), suggested,
                                                    QStringLiteral("exe(*.exe);;All(*.*)"), nullptr,
                                                    QFileDialog::DontConfirmOverwrite);
  if (path.isEmpty()) return kCancelled;
  if (!WriteAll(kAnswerDescriptor, QFile::encodeName(path))) return kNotAnswered;
  // The answer is out and the client reads it by the exit status: end here, so that
  // nothing run at exit (a leak checker's report in a test build among them) turns a
  // choice into a failure.
  ::_exit(0);
}
