# Windows targets: the program, its window, the package and the tests run under Wine.
