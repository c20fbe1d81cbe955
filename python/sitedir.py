"""Prints the folder under an install prefix where this interpreter finds packages."""
import os
import site
import sys
import sysconfig

prefix = os.path.realpath(os.path.expanduser(sys.argv[1]))
# The user's own site-packages, where ~/.local is the prefix.
if os.path.realpath(site.getuserbase()) == prefix:
    print(site.getusersitepackages())
    sys.exit(0)
# A folder on the search path below the prefix itself (not below prefix/local): Debian's
# /usr/local/lib/python3.X/dist-packages for /usr/local, /usr/lib/python3/dist-packages for /usr.
for entry in sys.path:
    real = os.path.realpath(entry) if entry else ""
    if real.endswith(("-packages",)) and real.startswith(os.path.join(prefix, "lib") + os.sep):
        print(real)
        sys.exit(0)
# Elsewhere: the usual layout, which PYTHONPATH then has to name.
print(sysconfig.get_path("platlib", "posix_prefix", vars={"base": prefix, "platbase": prefix}))
