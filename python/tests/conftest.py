"""What every test of the binding runs under."""


def pytest_configure(config):
    # A deprecation is mended where it arises, so one that appears fails its test.
    config.addinivalue_line("filterwarnings", "error::DeprecationWarning")
