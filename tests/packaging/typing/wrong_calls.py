"""Mistakes mypy finds: each line marked with the words of its error."""

import vantoril

vantoril.measure("a.png", measure="all")  # Unexpected keyword argument "measure"
vantoril.measure_many(["a.png"], thread=2)  # Unexpected keyword argument "thread"
vantoril.measure("a.png")["x_balanse"]  # has no key "x_balanse"
vantoril.measure(3)  # incompatible type "int"
try:
    pass
except vantoril.PictureError as e:
    print(e.code)  # has no attribute "code"
