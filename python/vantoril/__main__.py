"""python3 -m vantoril: the vantoril-balance program of this package, run in this process.

Its options, output and exit statuses are the program's own; only its usage lines name it
as it was started here.
"""

import errno
import os
import signal
import sys


def main():
    tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vantoril-balance")
    env = dict(os.environ)
    env["VANTORIL_USAGE_NAME"] = os.path.basename(sys.executable or "python3") + " -m vantoril"
    # Python ignores these; the program expects them as a shell leaves them (a closed pipe
    # ends it as it ends any filter).
    for name in ("SIGPIPE", "SIGXFSZ"):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), signal.SIG_DFL)
    try:
        os.execve(tool, [tool, *sys.argv[1:]], env)
    except OSError as e:
        sys.stderr.write(f"vantoril: cannot run {tool}: {e.strerror}\n")
        sys.exit(127 if e.errno == errno.ENOENT else 126)


if __name__ == "__main__":
    main()
