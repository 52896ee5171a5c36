// Carrier translation unit for the shared precompiled <mlx/mlx.h>.
