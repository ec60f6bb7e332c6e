export { EnrollmentScreen, type EnrollmentScreenProps } from "./enrollment/EnrollmentScreen";
export { BrandMark } from "./enrollment/BrandPanel";
export { SealedWorkSummary } from "./enrollment/SealedWorkSummary";
export { realLater, stationEnrollmentServices, type EnrollmentServices } from "./enrollment/services";
export { SUCCESS_VIEW_MS } from "./enrollment/useEnrollment";
export { LoginScreen, type LoginScreenProps } from "./login/LoginScreen";
export type { LoginScanSource, SignInStage } from "./login/useLogin";
export { stationScreens } from "./slots";
