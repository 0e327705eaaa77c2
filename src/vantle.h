/* vantle: draw text onto raster images.
 *
 * Every drawing call reads an image file (or makes a new canvas), lays the
 * text out in the library's built-in font, draws it and writes PNG, JPEG or
 * BMP, chosen by the output path's extension (.png, .jpg/.jpeg, .bmp, in any
 * case); without a known extension the output takes the input's format, or
 * PNG for a new canvas.
 *
 * Calls answer 1 on success and 0 on failure; vantle_last_error() then gives
 * the reason. The library keeps process-wide state (the parsed font and the
 * failure text), so calls must not run concurrently.
 *
 * Text is taken byte by byte; a line feed starts a new line. A pixel height of
 * 0 or less means 24. Colour components are clamped to 0..255 and the opacity
 * to 0..1. x and y are the top-left corner of the text (of the padded box for
 * vantle_add_boxed), in pixels of the image.
 */
#ifndef VANTLE_H
#define VANTLE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The text of the last failure, or "" when the last call succeeded. The
 * buffer belongs to the library and is overwritten by the next call. */
const char *vantle_last_error(void);

/* Parses the built-in font now rather than on the first drawing call. */
int vantle_init(void);

/* Forgets the parsed font; the next drawing call parses it again. */
void vantle_cleanup(void);

/* Draws text at (x, y) with the given opacity. */
int vantle_add(const char *input_path, const char *output_path, const char *text,
               int x, int y, int pixel_height, float opacity,
               int red, int green, int blue);

/* Draws text on an opaque box that extends `padding` pixels around it. */
int vantle_add_boxed(const char *input_path, const char *output_path, const char *text,
                     int x, int y, int pixel_height,
                     int text_red, int text_green, int text_blue,
                     int box_red, int box_green, int box_blue, int padding);

/* Draws text centred on the image, each line centred on its own. */
int vantle_centered(const char *input_path, const char *output_path, const char *text,
                    int pixel_height, int red, int green, int blue);

/* Writes a new width x height image of one colour with the text centred on
 * it; text may be NULL for a plain image. */
int vantle_create(const char *output_path, const char *text, int width, int height,
                  int pixel_height, int text_red, int text_green, int text_blue,
                  int background_red, int background_green, int background_blue);

#ifdef __cplusplus
}
#endif

#endif
