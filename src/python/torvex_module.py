"""The name `torvex_module` for the extension, which is installed inside the
torvex package (torvex/torvex_module*.so): `import torvex_module` gives that
extension module itself."""

import sys

from torvex import torvex_module as _extension

sys.modules[__name__] = _extension
