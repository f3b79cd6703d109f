object TestResForm: TTestResForm
  Left = 10
  Top = 20
  BorderStyle = bsNone
  Caption = 'Test form'
  ClientHeight = 72
  ClientWidth = 415
  Color = clBtnFace
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -11
  Font.Name = 'Tahoma'
  Font.Style = []
  AlphaBlendValue = 200
  Position = poScreenCenter
  OnActivate = FormActivate
  OnClose = FormClose
  OnShow = FormShow
  PixelsPerInch = 96
  TextHeight = 13
  object Label1: TLabel
    Left = 8
    Top = 8
    Caption = 'Hello'
  end
  object Button1: TButton
    Left = 300
    Top = 40
    Width = 75
    Height = 25
    Caption = '&OK'
    ModalResult = 1
    Default = True
    TabOrder = 0
    OnClick = Button1Click
  end
end
