// The widget kit shared by every screen. Importing it brings in the main
// style sheet, so a control never shows without its tokens.
import "../styles/index.css";

export { joinClassNames } from "./classNames";
export { Button, IconButton, Spinner, type ButtonProps, type ButtonVariant, type ControlSize, type IconButtonProps } from "./Button";
export { Input, type InputProps } from "./Input";
export { SelectField, EMPTY_OPTION_VALUE, type SelectFieldProps, type SelectOption } from "./SelectField";
export { DatePicker, type DatePickerProps } from "./DatePicker";
export { parseIsoDate, formatIsoDate, formatLongDate, type CalendarDay } from "./dates";
export { Card, type CardProps } from "./Card";
export { Tag, PhaseTag, PHASES, type Phase, type PhaseTagProps, type TagProps, type TagSize, type TagTone } from "./Tag";
export { Banner, type BannerProps, type BannerTone } from "./Banner";
export { NumericKeypad, type NumericKeypadProps } from "./NumericKeypad";
export { Pagination, type PaginationProps } from "./Pagination";
export { ModalDialog, type ModalDialogProps } from "./ModalDialog";
export { FlashOverlay, type FlashOverlayProps, type FlashTone } from "./FlashOverlay";
export { Glyph, type GlyphName } from "./glyphs";
