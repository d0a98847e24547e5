import tarnwell


def test_module_imports_with_its_docstring():
    assert tarnwell.__doc__ == "The `tarnwell` Python module."
